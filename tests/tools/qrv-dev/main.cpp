// qrv-dev: a small command-line driver over the library, for black-box tests and for looking at
// results by hand. Every command prints stable JSON on standard output.
#include <cstdio>
#include <iostream>

#include "command.hpp"

namespace qrv::dev {

std::map<std::string, Command>& registry() {
    static std::map<std::string, Command> r;
    return r;
}

void print_json(const nlohmann::ordered_json& j) { std::cout << j.dump(2) << "\n"; }

int fail_with(const std::string& message) {
    nlohmann::ordered_json j;
    j["error"] = message;
    std::cerr << j.dump() << "\n";
    return 1;
}

int usage_error(const std::string& name) {
    auto it = registry().find(name);
    std::cerr << "usage: qrv-dev " << (it == registry().end() ? name : it->second.usage) << "\n";
    return 2;
}

}  // namespace qrv::dev

int main(int argc, char** argv) {
    using namespace qrv::dev;
    auto& reg = registry();
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "help") {
        std::cout << "usage: qrv-dev COMMAND [ARGS...]\n\ncommands:\n";
        for (auto& [name, c] : reg) std::cout << "  " << c.usage << "\n      " << c.summary << "\n";
        return argc < 2 ? 2 : 0;
    }
    auto it = reg.find(argv[1]);
    if (it == reg.end()) {
        std::cerr << "qrv-dev: unknown command '" << argv[1] << "' (try qrv-dev help)\n";
        return 2;
    }
    Args args(argv + 2, argv + argc);
    return it->second.run(args);
}
