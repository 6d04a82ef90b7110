// jemalloc's options for the programs that run on it (the node and its benchmarks): compiled
// into each of them through kovra_allocator, not part of kovra_util. jemalloc reads them once at
// start-up; MALLOC_CONF in the environment is read after them and overrides them, so
// MALLOC_CONF=thp:default gives the kernel's own choice back.
//
// thp:always: the allocator asks the kernel (madvise) to back its memory with transparent huge
// pages. The node allocates and frees many small blocks for every part it streams, and the
// allocator hands the pages it freed back to the system as it goes, so that fresh pages are
// faulted in all the time; on a virtual machine each fault and page-table update traps to the
// host. With huge pages a fault brings in 2 MiB instead of 4 KiB. Measured on an 8-core virtual
// machine (bench/stream_load, 1,000 streamed turns at once): about a fifth less CPU per turn, for
// some 30 MiB more resident memory at rest and 65 MiB more at that load. The kernel still decides:
// with transparent huge pages set to "never" nothing changes.
extern "C" {
// Named and typed as jemalloc declares it; the program's definition takes the place of the
// library's empty default.
// NOLINTNEXTLINE(readability-identifier-naming)
const char* malloc_conf = "thp:always";
}
