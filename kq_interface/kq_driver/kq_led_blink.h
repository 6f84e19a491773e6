// LED brightness over the GPIO stubs: full brightness switches an LED on, zero off.
#pragma once

#include <cstdint>

#include "kq_driver/kq_gpio.h"

typedef enum E_KqLedType {
    e_kq_led_light_gpio_high = 0,  // lights when its pin is high
    e_kq_led_light_gpio_low = 1,   // lights when its pin is low
} E_KqLedType;

typedef struct T_KqBlinkSingle {
    uint16_t light;  // the LED's own brightness factor
    E_KqLedType type;
    T_GpioType gpio;
} T_KqBlinkSingle;

enum { KQ_LED_MAX = 3, KQ_LED_PIN_COUNT = 48 };

typedef struct T_KqBlinkLed {
    uint8_t led_num;  // LEDs in use, at most KQ_LED_MAX
    T_KqBlinkSingle blink[KQ_LED_MAX];
} T_KqBlinkLed;

// Brightness last applied per pin id.
extern uint32_t g_all_led_light[KQ_LED_PIN_COUNT];

// A pin id outside 0..47 is refused (logged, nothing applied).
void kq_led_light_single(T_KqBlinkSingle* led, uint16_t light);
// An led_num above KQ_LED_MAX is refused (logged, nothing applied).
void kq_led_light(T_KqBlinkLed* led, uint16_t light);
