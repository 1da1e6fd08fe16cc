// The viewer program: `quorvia [PATH [PATH]]`.
#include <csignal>
#include <cstdio>
#include <string_view>

#include "app/frame/main_window.hpp"
#include "base/wait_policy.hpp"

int main(int argc, char** argv) {
    qrv::wait_policy::park_at_start();  // first: before any thread starts
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(
            "usage: quorvia [PATH [PATH]]\n"
            "Opens the viewer. A PATH (a DICOM folder or file) is loaded into workspace A, a second one into "
            "workspace B.\n"
            "WGPU_BACKEND=vulkan or opengl picks the graphics backend; without it the choice under Settings holds.\n",
            stdout);
        return 0;
    }
    std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit fails the write (EFBIG) like a full disk
    return qrv::app::viewer_main(argc, argv);
}
