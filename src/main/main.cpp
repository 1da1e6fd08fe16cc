// The viewer program: `quorvia [PATH [PATH]]`.
#include "app/platform/glfw_shell.hpp"

int main(int argc, char** argv) { return qrv::app::viewer_main(argc, argv); }
