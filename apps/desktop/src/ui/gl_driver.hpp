#pragma once

namespace tolvexan::desktop::ui {

// Keeps the modules that the current context loaded (the GL dispatch
// libraries, Mesa's "*_dri.so" and what it loads) in the process until it
// ends. The driver holds some of its allocations in its own globals for the
// life of the process; when the window system is shut down it unloads the
// driver, and the leak check at exit then finds those allocations without a
// pointer to them and reports them (112 bytes in 2 allocations with the
// software driver) from a module that is gone, so no suppression can name
// them. And an unloaded module's thread-local block leaves the leak check a
// stale record of it, which it then reads and crashes on. Kept loaded, they
// stay reachable, as they are. Call with a context current.
void keep_gl_driver_loaded();

}  // namespace tolvexan::desktop::ui
