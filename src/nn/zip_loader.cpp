// libzip, opened on the first archive read instead of at every start. The zip library brings the
// cryptographic and bzip2 libraries with it, whose thousands of symbols the loader would bind before
// main for every command, while only checkpoints and model archives are zip files. These
// definitions of the entry points the readers call stand in for the library's own: the first call
// opens libzip.so.4 and forwards to it. When it cannot be opened, an archive never opens (its error
// says why) and the calls that need an open archive are never reached; the error calls keep working
// on errors of their own.
#include <dlfcn.h>
#include <zip.h>

#include <cstdlib>

namespace {

struct Zip {
    void (*discard)(zip_t*) = nullptr;
    void (*error_fini)(zip_error_t*) = nullptr;
    void (*error_init)(zip_error_t*) = nullptr;
    void (*error_init_with_code)(zip_error_t*, int) = nullptr;
    const char* (*error_strerror)(zip_error_t*) = nullptr;
    int (*fclose)(zip_file_t*) = nullptr;
    zip_error_t* (*file_get_error)(zip_file_t*) = nullptr;
    zip_file_t* (*fopen_index)(zip_t*, zip_uint64_t, zip_flags_t) = nullptr;
    zip_int64_t (*fread)(zip_file_t*, void*, zip_uint64_t) = nullptr;
    zip_error_t* (*get_error)(zip_t*) = nullptr;
    const char* (*get_name)(zip_t*, zip_uint64_t, zip_flags_t) = nullptr;
    zip_int64_t (*get_num_entries)(zip_t*, zip_flags_t) = nullptr;
    zip_int64_t (*name_locate)(zip_t*, const char*, zip_flags_t) = nullptr;
    zip_t* (*open)(const char*, int, int*) = nullptr;
    zip_t* (*open_from_source)(zip_source_t*, int, zip_error_t*) = nullptr;
    zip_source_t* (*source_filep_create)(FILE*, zip_uint64_t, zip_int64_t, zip_error_t*) = nullptr;
    void (*source_free)(zip_source_t*) = nullptr;
    int (*stat_index)(zip_t*, zip_uint64_t, zip_flags_t, zip_stat_t*) = nullptr;
    void (*stat_init)(zip_stat_t*) = nullptr;
    bool loaded = false;
};

template <class F>
bool bind(void* lib, const char* name, F& slot) {
    slot = reinterpret_cast<F>(::dlsym(lib, name));
    return slot != nullptr;
}

// Opened once, with every entry point or none (the library stays open for the process).
const Zip& library() {
    static const Zip z = [] {
        Zip f;
        void* lib = ::dlopen("libzip.so.4", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return f;
        f.loaded = bind(lib, "zip_discard", f.discard) && bind(lib, "zip_error_fini", f.error_fini) &&
                   bind(lib, "zip_error_init", f.error_init) &&
                   bind(lib, "zip_error_init_with_code", f.error_init_with_code) &&
                   bind(lib, "zip_error_strerror", f.error_strerror) && bind(lib, "zip_fclose", f.fclose) &&
                   bind(lib, "zip_file_get_error", f.file_get_error) && bind(lib, "zip_fopen_index", f.fopen_index) &&
                   bind(lib, "zip_fread", f.fread) && bind(lib, "zip_get_error", f.get_error) &&
                   bind(lib, "zip_get_name", f.get_name) && bind(lib, "zip_get_num_entries", f.get_num_entries) &&
                   bind(lib, "zip_name_locate", f.name_locate) && bind(lib, "zip_open", f.open) &&
                   bind(lib, "zip_open_from_source", f.open_from_source) &&
                   bind(lib, "zip_source_filep_create", f.source_filep_create) &&
                   bind(lib, "zip_source_free", f.source_free) && bind(lib, "zip_stat_index", f.stat_index) &&
                   bind(lib, "zip_stat_init", f.stat_init);
        if (!f.loaded) {
            ::dlclose(lib);
            return Zip{};
        }
        return f;
    }();
    return z;
}

// What a call that needs the library reports when it could not be opened.
constexpr int kUnopened = ZIP_ER_OPNOTSUPP;

// The error of an archive or entry that cannot exist without the library.
zip_error_t* unopened_error() {
    thread_local zip_error_t e{kUnopened, 0, nullptr};
    return &e;
}

}  // namespace

extern "C" {

void zip_error_init(zip_error_t* e) {
    const Zip& z = library();
    if (z.loaded)
        z.error_init(e);
    else
        *e = zip_error_t{ZIP_ER_OK, 0, nullptr};
}

void zip_error_init_with_code(zip_error_t* e, int code) {
    const Zip& z = library();
    if (z.loaded)
        z.error_init_with_code(e, code);
    else
        *e = zip_error_t{code, 0, nullptr};
}

void zip_error_fini(zip_error_t* e) {
    const Zip& z = library();
    if (z.loaded) {
        z.error_fini(e);
        return;
    }
    std::free(e->str);
    e->str = nullptr;
}

const char* zip_error_strerror(zip_error_t* e) {
    const Zip& z = library();
    return z.loaded ? z.error_strerror(e) : "the zip library (libzip.so.4) could not be opened";
}

zip_t* zip_open(const char* path, int flags, int* error) {
    const Zip& z = library();
    if (z.loaded) return z.open(path, flags, error);
    if (error != nullptr) *error = kUnopened;
    return nullptr;
}

zip_source_t* zip_source_filep_create(FILE* file, zip_uint64_t start, zip_int64_t length, zip_error_t* error) {
    const Zip& z = library();
    if (z.loaded) return z.source_filep_create(file, start, length, error);
    if (error != nullptr) *error = zip_error_t{kUnopened, 0, nullptr};
    return nullptr;
}

zip_t* zip_open_from_source(zip_source_t* source, int flags, zip_error_t* error) {
    const Zip& z = library();
    if (z.loaded) return z.open_from_source(source, flags, error);
    if (error != nullptr) *error = zip_error_t{kUnopened, 0, nullptr};
    return nullptr;
}

void zip_source_free(zip_source_t* source) {
    const Zip& z = library();
    if (z.loaded) z.source_free(source);
}

void zip_stat_init(zip_stat_t* st) {
    const Zip& z = library();
    if (z.loaded)
        z.stat_init(st);
    else
        *st = zip_stat_t{};
}

// The calls below take an archive or an entry, which only the library can have opened.

void zip_discard(zip_t* archive) {
    const Zip& z = library();
    if (z.loaded) z.discard(archive);
}

zip_error_t* zip_get_error(zip_t* archive) {
    const Zip& z = library();
    return z.loaded ? z.get_error(archive) : unopened_error();
}

zip_int64_t zip_get_num_entries(zip_t* archive, zip_flags_t flags) {
    const Zip& z = library();
    return z.loaded ? z.get_num_entries(archive, flags) : -1;
}

const char* zip_get_name(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
    const Zip& z = library();
    return z.loaded ? z.get_name(archive, index, flags) : nullptr;
}

zip_int64_t zip_name_locate(zip_t* archive, const char* name, zip_flags_t flags) {
    const Zip& z = library();
    return z.loaded ? z.name_locate(archive, name, flags) : -1;
}

int zip_stat_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* st) {
    const Zip& z = library();
    return z.loaded ? z.stat_index(archive, index, flags, st) : -1;
}

zip_file_t* zip_fopen_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
    const Zip& z = library();
    return z.loaded ? z.fopen_index(archive, index, flags) : nullptr;
}

zip_int64_t zip_fread(zip_file_t* file, void* buffer, zip_uint64_t bytes) {
    const Zip& z = library();
    return z.loaded ? z.fread(file, buffer, bytes) : -1;
}

zip_error_t* zip_file_get_error(zip_file_t* file) {
    const Zip& z = library();
    return z.loaded ? z.file_get_error(file) : unopened_error();
}

int zip_fclose(zip_file_t* file) {
    const Zip& z = library();
    return z.loaded ? z.fclose(file) : kUnopened;
}

}  // extern "C"
