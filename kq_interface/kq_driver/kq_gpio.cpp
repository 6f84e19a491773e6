/*
 * Empty bodies for the GPIO calls: each ignores its arguments and returns at once.
 */
#include "kq_driver/kq_gpio.h"

void kq_gpio_config(gpio_num_t, E_GpioMode, E_GpioPull, T_GpioIntrConfig*) {}
void kq_gpio_intr_enable(gpio_num_t) {}
void kq_gpio_intr_disable(gpio_num_t) {}
void kq_gpio_config_fast_io(gpio_num_t, E_GpioMode, E_GpioPull) {}
