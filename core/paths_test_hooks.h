// Test-only control of the path module: the three directories are resolved once per process; a
// test forgets them (and the last search result) so the next call resolves them again.
#pragma once

void u_paths_reset_for_test();
