// Leak checking for this binary: the WebRTC stack's event threads leave
// OpenSSL's per-thread state behind, freed only at thread exit. Matching it
// needs full stacks at allocation.
extern "C" __attribute__((used)) const char* __lsan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:ERR_set_mark\n"
         "leak:ERR_clear_error\n"
         "leak:ERR_get_error\n"
         "leak:ERR_vset_error\n"
         "leak:ERR_new\n"
         "leak:RAND_get0_public\n"
         "leak:RAND_get0_private\n";
}
