// Registry writing and reading: in place with mode 02640; readers retry.
#include "framework/registry.h"

int log_data(registry_object *object) { return log_data_in_place(object); }
registry_object *object_read(const char *path) { return object_read_attempts(path, 21); }
registry_object *object_reread(int fd) { return object_reread_attempts(fd, 21); }
