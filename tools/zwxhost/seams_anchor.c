/* The seam library's own source is empty: everything comes from the test build of the core. */
typedef int zwx_seams_anchor_unused;
