// The run-time binding to the Oracle client library: the library is opened with dlopen from the
// chosen directory and checked for the client's entry points. Only loading and the client
// version are bound here; opening sessions through the vendor library is not part of this
// build, so a loaded client answers connect with a DPI error of our own.
#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "providers/database/oracle/oracle_client.hpp"

namespace qv::ora {

namespace {

// The library handle is never closed: the client cannot be unloaded once initialised.
struct LoadedLibrary {
  void* handle = nullptr;
  using VersionFn = void (*)(int*, int*, int*, int*, int*);
  VersionFn version = nullptr;
};

std::atomic<bool> g_context_made{false};

class DlContext final : public ClientContext {
 public:
  explicit DlContext(LoadedLibrary lib) : lib_(lib) {}
  std::unique_ptr<Connection> connect(const std::string&, const std::string&, const std::string&) override {
    throw OracleClientError(
        "DPI Error: DPI-1050: the Oracle client library is loaded, but this build cannot open "
        "sessions through it");
  }
  std::optional<ClientVersion> client_version() override {
    if (lib_.version == nullptr) return std::nullopt;
    ClientVersion v;
    lib_.version(&v.version, &v.release, &v.update, &v.port_release, &v.port_update);
    return v;
  }

 private:
  LoadedLibrary lib_;
};

class DlLibrary final : public ClientLibrary {
 public:
  bool context_initialised() override { return g_context_made.load(); }

  std::shared_ptr<ClientContext> init(const std::filesystem::path& library_dir,
                                      const std::optional<std::filesystem::path>&) override {
    const std::filesystem::path file = library_dir / "libclntsh.so";
    // RTLD_LOCAL: the client's symbols stay out of the process's global namespace.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      throw OracleClientError(std::string("DPI Error: DPI-1047: Cannot load the Oracle Client library \"") +
                              file.string() + "\": " + (why ? why : "unknown error"));
    }
    LoadedLibrary lib;
    lib.handle = handle;
    void* env = ::dlsym(handle, "OCIEnvNlsCreate");
    void* version = ::dlsym(handle, "OCIClientVersion");
    if (env == nullptr || version == nullptr) {
      ::dlclose(handle);
      throw OracleClientError(std::string("DPI Error: DPI-1047: Cannot load the Oracle Client library \"") +
                              file.string() + "\": it is not an Oracle Client library (entry points missing)");
    }
    lib.version = reinterpret_cast<LoadedLibrary::VersionFn>(version);
    bool expected = false;
    if (!g_context_made.compare_exchange_strong(expected, true)) {
      throw OracleClientError("DPI Error: DPI-1072: the Oracle client context was already initialised", true);
    }
    return std::make_shared<DlContext>(lib);
  }
};

std::mutex g_library_mutex;
std::shared_ptr<ClientLibrary> g_replacement;

}  // namespace

std::shared_ptr<ClientLibrary> make_dl_client_library() { return std::make_shared<DlLibrary>(); }

ClientLibrary& client_library() {
  static std::shared_ptr<ClientLibrary> real = make_dl_client_library();
  std::lock_guard lock(g_library_mutex);
  return g_replacement ? *g_replacement : *real;
}

void set_client_library_for_tests(std::shared_ptr<ClientLibrary> library) {
  std::lock_guard lock(g_library_mutex);
  g_replacement = std::move(library);
}

}  // namespace qv::ora
