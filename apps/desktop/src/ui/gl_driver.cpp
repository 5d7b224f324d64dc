#include "desktop/ui/gl_driver.hpp"

#include <dlfcn.h>
#include <link.h>

#include <string_view>

namespace tolvexan::desktop::ui {

namespace {

int keep_if_driver(dl_phdr_info* info, std::size_t, void*) {
  const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (name.size() > 7 && name.substr(name.size() - 7) == "_dri.so") {
    // A second reference to the module that is loaded already (RTLD_NOLOAD
    // loads nothing), and one that no dlclose takes away.
    (void)::dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
  return 0;
}

}  // namespace

void keep_gl_driver_loaded() { ::dl_iterate_phdr(keep_if_driver, nullptr); }

}  // namespace tolvexan::desktop::ui
