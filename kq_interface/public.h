// Status codes of the platform layer and the base library.
#pragma once

typedef enum E_KqFuncStatus {
    e_func_status_invalid_argument = -1,
    e_func_status_ok = 0,
    e_func_status_runtime_error = 1,
    e_func_status_timeout = 3841,
    e_func_status_disable = 3842,
} E_KqFuncStatus;
