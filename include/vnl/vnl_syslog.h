// The system log client of the stand-in platform. The C library's syslog
// writes to the real /dev/log; these send the same RFC 3164 datagrams
// ("<PRI>Mmm dd hh:mm:ss IDENT[PID]: text") to the root's /dev/log.
// Priorities, facilities and options are those of <syslog.h>.
#pragma once
#include <syslog.h>

void vnl_openlog(const char *ident, int option, int facility);
// `format` is a fixed text: "%m" in it becomes the text of errno. Outside
// text goes in as an argument ("%s"), never as the format.
void vnl_syslog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void vnl_closelog();
