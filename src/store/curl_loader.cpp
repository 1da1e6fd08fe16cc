// libcurl, opened on the first request instead of at every start. The HTTP library and the TLS,
// Kerberos, LDAP and name libraries it needs are about half of what a program would map and
// relocate before main, for every command, while only downloads use them. These definitions of the
// few entry points the downloads call stand in for the library's own: the first call opens
// libcurl.so.4 and forwards to it. When it cannot be opened, curl_easy_init gives no handle (the
// caller's "could not start" error) and every other call fails with CURLE_FAILED_INIT.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

struct Curl {
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    bool loaded = false;
};

template <class F>
bool bind(void* lib, const char* name, F& slot) {
    slot = reinterpret_cast<F>(::dlsym(lib, name));
    return slot != nullptr;
}

// Opened once, with every entry point or none (the library stays open for the process).
const Curl& curl() {
    static const Curl c = [] {
        Curl f;
        void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return f;
        f.loaded = bind(lib, "curl_global_init", f.global_init) && bind(lib, "curl_easy_init", f.easy_init) &&
                   bind(lib, "curl_easy_setopt", f.easy_setopt) && bind(lib, "curl_easy_perform", f.easy_perform) &&
                   bind(lib, "curl_easy_getinfo", f.easy_getinfo) && bind(lib, "curl_easy_cleanup", f.easy_cleanup) &&
                   bind(lib, "curl_easy_strerror", f.easy_strerror) && bind(lib, "curl_slist_append", f.slist_append) &&
                   bind(lib, "curl_slist_free_all", f.slist_free_all);
        if (!f.loaded) {
            ::dlclose(lib);
            return Curl{};
        }
        return f;
    }();
    return c;
}

}  // namespace

// The library declares its variadic calls after an enumeration parameter, which clang notes as
// promoted at va_start; the definitions must keep the declared signatures, and the enumerations
// are int-sized on every target the library is built for.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
    const Curl& c = curl();
    return c.loaded ? c.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    const Curl& c = curl();
    return c.loaded ? c.easy_init() : nullptr;
}

// The option's number says which one argument follows: a long, an object pointer, a function
// pointer, a curl_off_t, or (a blob) a pointer.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
    const Curl& c = curl();
    if (!c.loaded) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode code;
    // curl_off_t is long on this platform, not on every one: the two stay apart.
    if (option < CURLOPTTYPE_OBJECTPOINT)
        code = c.easy_setopt(h, option, va_arg(args, long));  // NOLINT(bugprone-branch-clone)
    else if (option >= CURLOPTTYPE_FUNCTIONPOINT && option < CURLOPTTYPE_OFF_T)
        code = c.easy_setopt(h, option, va_arg(args, void (*)()));
    else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
        code = c.easy_setopt(h, option, va_arg(args, curl_off_t));
    else  // an object pointer or a blob
        code = c.easy_setopt(h, option, va_arg(args, void*));
    va_end(args);
    return code;
}

CURLcode curl_easy_perform(CURL* h) {
    const Curl& c = curl();
    return c.loaded ? c.easy_perform(h) : CURLE_FAILED_INIT;
}

// Every piece of information is written through the one pointer that follows.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
    const Curl& c = curl();
    if (!c.loaded) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    const CURLcode code = c.easy_getinfo(h, info, va_arg(args, void*));
    va_end(args);
    return code;
}

void curl_easy_cleanup(CURL* h) {
    const Curl& c = curl();
    if (c.loaded) c.easy_cleanup(h);
}

const char* curl_easy_strerror(CURLcode code) {
    const Curl& c = curl();
    return c.loaded ? c.easy_strerror(code) : "the HTTP library (libcurl.so.4) could not be opened";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    const Curl& c = curl();
    return c.loaded ? c.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    const Curl& c = curl();
    if (c.loaded) c.slist_free_all(list);
}

}  // extern "C"
