/* An application of the installed library: strict C99, Tz9SDK.h only. */
#include <stdio.h>
#include <string.h>

#include "Tz9SDK.h"

#define TZ9_STR2(x) #x
#define TZ9_STR(x) TZ9_STR2(x)

int main(void) {
    /* Stringising the version macros builds the header's major.minor.patch string, which is
       compared with the linked library's own report to catch a header from a different build. */
    const char* header = TZ9_STR(TZ9_SDK_VERSION_MAJOR) "." TZ9_STR(TZ9_SDK_VERSION_MINOR) "." TZ9_STR(
        TZ9_SDK_VERSION_PATCH);
    const char* library = tz9_sdk_get_version();
    if (strcmp(library, header) != 0) {
        printf("library %s, header %s\n", library, header);
        return 1;
    }
    /* One call into the library shows it links and runs: a NULL argument is refused with
       e_tz9_sdk_invalid_arg. */
    if (tz9_sdk_start_acq(NULL) != e_tz9_sdk_invalid_arg) {
        printf("tz9_sdk_start_acq(NULL) is not invalid_arg\n");
        return 1;
    }
    printf("consumer of liblibTz9SDK %s\n", library);
    return 0;
}
