// GPIO driver stubs: the desktop has no pins, so configuration and output do nothing.
#pragma once

#include <cstdint>

// A pin is a plain int, and kq_gpio_get_id returns it unchanged as the pin's id.
typedef int gpio_num_t;

typedef enum E_GpioMode {
    e_gpio_mode_analog = 0,
    e_gpio_mode_input = 1,
    e_gpio_mode_output_pp = 2,
    e_gpio_mode_output_od = 3,
    e_gpio_mode_input_output_od = 4,
    e_gpio_mode_input_output_pp = 5,
    e_gpio_mode_no_chg = 6,
} E_GpioMode;

typedef enum E_GpioPull {
    e_gpio_pull_disable = 0,
    e_gpio_pull_up = 1,
    e_gpio_pull_down = 2,
    e_gpio_pull_no_chg = 3,
} E_GpioPull;

typedef enum E_GpioIntrType {
    e_gpio_intr_disable = 0,
    e_gpio_intr_rising = 1,
    e_gpio_intr_falling = 2,
    e_gpio_intr_rising_falling = 3,
    e_gpio_intr_low = 4,
    e_gpio_intr_high = 5,
    e_gpio_intr_no_chg = 6,
} E_GpioIntrType;

// Only the interrupt type is carried; the kq_gpio_config stub never reads it, so a null pointer
// passes too.
typedef struct T_GpioIntrConfig {
    E_GpioIntrType intr_type;
} T_GpioIntrConfig;

typedef struct T_GpioType {
    gpio_num_t io_num;
} T_GpioType;

void kq_gpio_config(gpio_num_t io_num, E_GpioMode mode, E_GpioPull pull, T_GpioIntrConfig* intr);
void kq_gpio_intr_enable(gpio_num_t io_num);
void kq_gpio_intr_disable(gpio_num_t io_num);
void kq_gpio_config_fast_io(gpio_num_t io_num, E_GpioMode mode, E_GpioPull pull);

// The pin number is the id itself, so a caller that indexes a table by it (kq_led_light_single)
// must check its range first.
inline int32_t kq_gpio_get_id(gpio_num_t io_num) { return io_num; }
// Drops the level: callers that track brightness, such as g_all_led_light, still update their own
// state, but no pin changes.
inline void kq_gpio_set_output_level(gpio_num_t, int) {}
