// An include whose name stands on the next line.
#include \
    "assembly/sessions/store.h"
