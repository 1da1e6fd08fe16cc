// The viewer program: `quorvia [PATH [PATH]]`.
#include "app/frame/glfw_shell.hpp"

int main(int argc, char** argv) { return qrv::app::viewer_main(argc, argv); }
