// Test-only control of the OS helpers: the program, computer and user names are fetched once
// per process; a test forgets them so the next call fetches again.
#pragma once

void u_os_helpers_reset_caches();
