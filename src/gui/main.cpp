// cvpm-gui: the graphical client. It reads no command-line arguments; its
// settings are the user's stored ones.
#include "gui/client.h"

int main() { return gui::run_client(); }
