// An include of a header of src/ by its path from another include folder.
#include "sessions/store.h"
