/*
 * Entry point only: hands control to VumoInstallerMain::main, which never returns.
 */
#include "vumo/installer/vumo_installer_app.h"

int main() { vumo::installer::VumoInstallerMain::main(); }
