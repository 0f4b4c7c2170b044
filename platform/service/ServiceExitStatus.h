// Exit statuses of a refused start that the service manager acts on: the
// unit restarts a failed run (Restart=on-failure) except one that ended with
// ExitNotDesignatedHost (RestartPreventExitStatus=).
#pragma once

// This host is not the one the settings designate: a standby host, which
// must not start again every 30 s.
constexpr int ExitNotDesignatedHost = 78;
// The settings cannot serve the service: missing, unreadable by its user,
// invalid, or their connection password does not decrypt with the key. Only
// an operator can mend that: no retry either (the same status, so the unit's
// one RestartPreventExitStatus= covers both).
constexpr int ExitSettingsFault = ExitNotDesignatedHost;
// This host could not be confirmed as the designated one (database
// unreachable, setting unreadable): worth another try.
constexpr int ExitHostNotConfirmed = 75;
