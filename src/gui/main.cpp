// cvpm-gui: the graphical client. It reads no command-line arguments; its
// settings are the user's stored ones.
#include "config/trust.h"
#include "gui/client.h"
#include "network/transfer_limits.h"

int main() {
    networking::apply_test_limits_from_environment();
    trust::apply_test_folder_from_environment();
    return gui::run_client();
}
