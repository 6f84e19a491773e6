/*
 * Checks the LED brightness values kept in the g_all_led_light table and the GPIO stubs. The
 * stored value is the LED's light times the brightness asked for: 0xFFFF × 0xFFFF = 0xFFFE0001
 * fits in 32 bits. Pin numbers outside the table and LED counts above the limit are refused with
 * logged assertion lines, and the table is left unwritten.
 */
#include "kq_driver/kq_led_blink.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

// Full light 0xFFFF is the largest factor, so it is used to show the product does not overflow.
T_KqBlinkSingle led_on_pin(int pin, E_KqLedType type = e_kq_led_light_gpio_high) {
    T_KqBlinkSingle led{};
    led.light = 0xFFFF;
    led.type = type;
    led.gpio.io_num = pin;
    return led;
}

TEST(KqLed, FullBrightnessIsRecordedWithoutOverflow) {
    T_KqBlinkLed leds{};
    leds.led_num = 2;
    leds.blink[0] = led_on_pin(3);
    leds.blink[1] = led_on_pin(4, e_kq_led_light_gpio_low);
    kq_led_light(&leds, 0xFFFF);
    EXPECT_EQ(g_all_led_light[3], 0xFFFE0001u);
    EXPECT_EQ(g_all_led_light[4], 0xFFFE0001u);
    // Setting the same brightness again leaves the same value, not a running sum.
    kq_led_light(&leds, 0xFFFF);
    EXPECT_EQ(g_all_led_light[3], 0xFFFE0001u);
    kq_led_light(&leds, 0);
    EXPECT_EQ(g_all_led_light[3], 0u);
    EXPECT_EQ(g_all_led_light[4], 0u);
}

TEST(KqLed, DimValuesAreOnlyRecorded) {
    T_KqBlinkSingle led = led_on_pin(5);
    led.light = 2;
    kq_led_light_single(&led, 1000);
    // light 2 × brightness 1000 gives 2000.
    EXPECT_EQ(g_all_led_light[5], 2000u);
}

TEST(KqLed, OutOfRangePinsAndCountsAreRefused) {
    tz9test::LogCapture capture;
    for (int pin : {48, -1, 1000}) {
        T_KqBlinkSingle led = led_on_pin(pin);
        kq_led_light_single(&led, 0xFFFF);  // must not write outside the table
    }
    T_KqBlinkLed leds{};
    leds.led_num = 4;
    for (auto& b : leds.blink) b = led_on_pin(7);
    kq_led_light(&leds, 0xFFFF);
    EXPECT_EQ(g_all_led_light[7], 0u);
    // The three bad pins each log the pin assertion once, and the count of 4 logs the count
    // assertion once, before any pin is lit.
    EXPECT_EQ(capture.count("assert(id >= 0 && id < KQ_LED_PIN_COUNT, return )"), 3);
    EXPECT_EQ(capture.count("assert(led->led_num <= KQ_LED_MAX, return )"), 1);
}

TEST(KqGpio, StubsAndPinIds) {
    T_GpioIntrConfig intr{e_gpio_intr_rising};
    kq_gpio_config(2, e_gpio_mode_output_pp, e_gpio_pull_up, &intr);
    kq_gpio_intr_enable(2);
    kq_gpio_intr_disable(2);
    kq_gpio_config_fast_io(2, e_gpio_mode_input, e_gpio_pull_no_chg);
    kq_gpio_set_output_level(2, 1);
    // The GPIO calls only have to run without failing; the pin id comes back unchanged.
    EXPECT_EQ(kq_gpio_get_id(17), 17);
}

}  // namespace
