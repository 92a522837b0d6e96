// Linked into the test programs that extract. ctest runs them a second time
// with CVPM_TEST_NO_OPENAT2=1, so that every case also goes through the walk
// one component at a time; this reads the variable before any test starts,
// as a real program's main() does. The cvpm the tests start reads it itself.
#include "archive/unzip.h"

namespace {

const bool applied = (m_unzip::apply_test_resolution_from_environment(), true);

}  // namespace
