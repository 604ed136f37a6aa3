// An include whose name a macro gives.
#define PLANTED_HEADER "assembly/sessions/store.h"
#include PLANTED_HEADER
