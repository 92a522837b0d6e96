// cvpm-server: serves a package repository over HTTP or HTTPS.
//
//   cvpm-server --root REPO_DIR [--port N] [--bind ADDRESS] [--cert FILE --key FILE]
//               [--users FILE] [--access-log FILE] [--remember-logins N]
//               [--remember-logins-per-user N] [--auth-only]
//
// With --auth-only it serves no files: it answers a web server's
// authentication subrequests (nginx auth_request) with 204 or 403, judging the
// original request that the X-Original-URI header names.
//
// The first line on standard output is the port it listens on (useful with
// --port 0). SIGTERM or SIGINT stops it cleanly; SIGHUP makes it read the
// restricted list again (it also does so by itself when the list changes).
#include "tools/server/server_program.h"

int main(int argc, char** argv) { return package_server::server_main(argc, argv, "cvpm-server", nullptr); }
