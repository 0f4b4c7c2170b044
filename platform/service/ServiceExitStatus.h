// Exit statuses of a refused start that the service manager acts on: the
// unit restarts a failed run (Restart=on-failure) except one that ended with
// ExitNotDesignatedHost (RestartPreventExitStatus=).
#pragma once

// This host is not the one the settings designate: a standby host, which
// must not start again every 30 s.
constexpr int ExitNotDesignatedHost = 78;
// This host could not be confirmed as the designated one (database
// unreachable, setting unreadable): worth another try.
constexpr int ExitHostNotConfirmed = 75;
