#pragma once

namespace corvane::ctl {

// SIGINT and SIGTERM set a flag instead of ending the process, so waits end cleanly and the
// connection is closed.
void catchInterrupts();
bool interrupted();

} // namespace corvane::ctl
