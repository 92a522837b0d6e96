// cvpm-test-server: cvpm-server with --fault NAME [--fault-arg VALUE], which
// makes it misbehave on every request (faults.h). For tests and benchmarks
// only: it is neither installed nor packaged.
#include "tools/server/faults.h"

int main(int argc, char** argv) {
    package_server::fault_front faults;
    return package_server::server_main(argc, argv, "cvpm-test-server", &faults);
}
