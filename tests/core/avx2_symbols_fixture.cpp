// An AVX2 kernel object as it must not be: a helper with external linkage,
// which the object then defines as a weak symbol any other object's call to
// the same helper may be linked to. The avx2_kernel_symbols check must refuse it.
namespace orv {

[[gnu::noinline]] inline int fixture_shared_step(int x) { return 3 * x + 1; }

int fixture_entry_avx2(int x) { return fixture_shared_step(x); }

}  // namespace orv
