// The graphics backend vocabulary and its export to WGPU_BACKEND.
#include <cstdlib>

#include <gtest/gtest.h>

#include "store/gfx.hpp"
#include "store_testing.hpp"

namespace qrv {
namespace {

using gfx::Backend;

// Checks how text becomes a graphics backend and back, which fallbacks follow each choice, and how
// a choice reaches WGPU_BACKEND. The vocabulary and the candidate lists are compared in the test
// process. The environment case follows the order callers need: read the variable, fall back to
// the setting, then export the result. Spelling is forgiving in case and outer blanks, but an
// unknown word gives no backend instead of a default.
TEST(Gfx, FromKey) {
    struct Case {
        const char* text;
        std::optional<Backend> b;
    };
    const Case cases[] = {
        {"", Backend::Automatic},        {"  ", Backend::Automatic},   {"auto", Backend::Automatic},
        {"Default", Backend::Automatic}, {"vk", Backend::Vulkan},      {" VULKAN ", Backend::Vulkan},
        {"dx", Backend::Dx12},           {"dx12", Backend::Dx12},      {"D3D12", Backend::Dx12},
        {"directx", Backend::Dx12},      {"directx12", Backend::Dx12}, {"mtl", Backend::Metal},
        {"metal", Backend::Metal},       {"GL", Backend::OpenGL},      {"gles", Backend::OpenGL},
        {"opengl", Backend::OpenGL},     {"glide", std::nullopt},      {"vulkan2", std::nullopt},
        {"open gl", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(gfx::from_key(c.text), c.b) << "'" << c.text << "'";
    // A key that from_key did not accept would be lost on the way through a settings file, so each
    // backend's key must read back to itself.
    for (Backend b : {Backend::Automatic, Backend::Vulkan, Backend::Dx12, Backend::Metal, Backend::OpenGL})
        EXPECT_EQ(gfx::from_key(gfx::key(b)), b);
    EXPECT_EQ(gfx::label(Backend::Dx12), "DirectX 12");
    EXPECT_EQ(gfx::label(Backend::Automatic), "Automatic");
}

TEST(Gfx, CandidatesAndOffered) {
    using V = std::vector<Backend>;
    // The chosen backend comes first, then Vulkan and OpenGL in that order, with Automatic last
    // and no repeats. Choosing OpenGL thus gives OpenGL, Vulkan, Automatic. Only when Automatic is
    // the choice does it lead the list.
    EXPECT_EQ(gfx::candidates(Backend::Automatic), (V{Backend::Automatic, Backend::Vulkan, Backend::OpenGL}));
    EXPECT_EQ(gfx::candidates(Backend::Vulkan), (V{Backend::Vulkan, Backend::OpenGL, Backend::Automatic}));
    EXPECT_EQ(gfx::candidates(Backend::Dx12), (V{Backend::Dx12, Backend::Vulkan, Backend::OpenGL, Backend::Automatic}));
    EXPECT_EQ(gfx::candidates(Backend::Metal),
              (V{Backend::Metal, Backend::Vulkan, Backend::OpenGL, Backend::Automatic}));
    EXPECT_EQ(gfx::candidates(Backend::OpenGL), (V{Backend::OpenGL, Backend::Vulkan, Backend::Automatic}));
    EXPECT_EQ(gfx::offered(), (V{Backend::Automatic, Backend::Vulkan, Backend::OpenGL}));
}

// Each case in a child, so the environment of the test process is never touched.
TEST(Gfx, EnvironmentAndExport) {
    struct Case {
        const char* what;
        const char* env;  // nullptr: unset
        Backend settings;
        std::string chosen;    // key of the choice: env when it names one, else the setting
        std::string exported;  // WGPU_BACKEND afterwards, "<unset>" when unset
    };
    // An existing variable keeps its exact text, so GL is not rewritten as opengl. An Automatic
    // choice with no variable leaves it unset.
    const Case cases[] = {
        {"nothing set", nullptr, Backend::Automatic, "auto", "<unset>"},
        {"GL in capitals", "GL", Backend::Vulkan, "opengl", "GL"},
        {"empty variable means Automatic", "", Backend::Vulkan, "auto", ""},
        {"setting vulkan is exported", nullptr, Backend::Vulkan, "vulkan", "vulkan"},
        {"unknown value: the setting decides, the variable stays", "glide", Backend::OpenGL, "opengl", "glide"},
    };
    for (const auto& c : cases) {
        auto [code, said] = testing::in_child([&](int fd) {
            // The child may inherit WGPU_BACKEND from whoever started the tests, so the unset case
            // has to remove it.
            if (c.env)
                ::setenv("WGPU_BACKEND", c.env, 1);
            else
                ::unsetenv("WGPU_BACKEND");
            // An empty variable still yields a value, Automatic, and so beats a Vulkan setting.
            // Only an unset or unknown one lets value_or take the setting.
            const Backend chosen = gfx::from_env().value_or(c.settings);
            gfx::export_choice(chosen);
            const char* now = std::getenv("WGPU_BACKEND");
            // getenv returns null for an unset variable, which must not be turned into a string,
            // and the marker keeps that apart from an empty value.
            testing::say(fd, std::string(gfx::key(chosen)) + "|" + (now ? now : "<unset>"));
            return 0;
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(said, c.chosen + "|" + c.exported) << c.what;
    }
}

}  // namespace
}  // namespace qrv
