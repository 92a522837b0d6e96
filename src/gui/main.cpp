// cvpm-gui: the graphical client. It reads no command-line arguments; its
// settings are the user's stored ones.
#include <cstdlib>

#include "archive/unzip.h"
#include "config/trust.h"
#include "gui/client.h"
#include "network/transfer_limits.h"

int main() {
    // The settings of tests and benchmarks, read here once: lower transfer
    // bounds, the folder of the system's trusted keys, the way paths below
    // the package folder are resolved, and the stamp of the first filled list.
    networking::apply_test_limits_from_environment();
    trust::apply_test_folder_from_environment();
    m_unzip::apply_test_resolution_from_environment();
    m_unzip::read_time_zone_once();
    gui::set_fill_stamp(std::getenv("CVPM_GUI_FILL_STAMP") != nullptr);
    return gui::run_client();
}
