// An include after a comment on its own line.
/* the Store */ #include "assembly/sessions/store.h"
