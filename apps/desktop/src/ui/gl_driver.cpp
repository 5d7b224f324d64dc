#include "desktop/ui/gl_driver.hpp"

#include <dlfcn.h>
#include <link.h>

#include <string_view>

namespace tolvexan::desktop::ui {

namespace {

int keep_loaded(dl_phdr_info* info, std::size_t, void*) {
  const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  // The program itself and the virtual module have no name to open.
  if (!name.empty() && name.find('/') != std::string_view::npos) {
    // A second reference to the module that is loaded already (RTLD_NOLOAD
    // loads nothing), and one that no dlclose takes away.
    (void)::dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
  return 0;
}

}  // namespace

void keep_gl_driver_loaded() { ::dl_iterate_phdr(keep_loaded, nullptr); }

}  // namespace tolvexan::desktop::ui
