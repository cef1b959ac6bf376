// Registry writing and reading of the older programs: a truncating stream
// with the default mode; a single read attempt.
#include "framework/registry.h"

int log_data(registry_object *object) { return log_data_stream(object); }
registry_object *object_read(const char *path) { return object_read_attempts(path, 1); }
registry_object *object_reread(int fd) { return object_reread_attempts(fd, 1); }
