/*
 * Turns LEDs on or off from a brightness level. kq_led_light applies one level to each LED of a
 * group, and kq_led_light_single multiplies it by the LED's own light and caches the product per
 * pin.
 */
#include "kq_driver/kq_led_blink.h"

#include "kq_log.h"

uint32_t g_all_led_light[KQ_LED_PIN_COUNT] = {0};

namespace {
constexpr uint32_t k_full_brightness = 0xFFFFu * 0xFFFFu;
}

void kq_led_light_single(T_KqBlinkSingle* led, uint16_t light) {
    KQ_ASSERT_RETURN_VOID(led != nullptr);
    // Unsigned 32-bit: 0xFFFF x 0xFFFF fits, whereas the int the factors promote to would overflow.
    const uint32_t brightness = static_cast<uint32_t>(led->light) * light;
    const int32_t id = kq_gpio_get_id(led->gpio.io_num);
    KQ_ASSERT_RETURN_VOID(id >= 0 && id < KQ_LED_PIN_COUNT);
    // The same product as last time is skipped, so repeated calls drive no pin.
    if (g_all_led_light[id] == brightness) return;
    g_all_led_light[id] = brightness;
    const bool lit_when_high = led->type == e_kq_led_light_gpio_high;
    // Only the extremes touch the pin: 0xFFFF x 0xFFFF = 0xFFFE0001 is full, and 0 is off. A level
    // in between updates only the cache.
    if (brightness == k_full_brightness) {
        kq_gpio_set_output_level(led->gpio.io_num, lit_when_high ? 1 : 0);
    } else if (brightness == 0) {
        kq_gpio_set_output_level(led->gpio.io_num, lit_when_high ? 0 : 1);
    }
}

void kq_led_light(T_KqBlinkLed* led, uint16_t light) {
    KQ_ASSERT_RETURN_VOID(led != nullptr);
    KQ_ASSERT_RETURN_VOID(led->led_num <= KQ_LED_MAX);
    for (uint8_t i = 0; i < led->led_num; ++i) kq_led_light_single(&led->blink[i], light);
}
