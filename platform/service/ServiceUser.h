// The user and group the services run as: systemd's User= and Group=, and the
// start without systemd. Install makes them when missing; the log and
// settings folders, the settings and key files and the channel sockets are
// theirs (or their group's).
#pragma once

constexpr char ServiceUserName[] = "quorin";
constexpr char ServiceGroupName[] = "quorin";
// The watchers' group: its members use the channels (the channel sockets
// belong to it) and read neither the key nor the settings, which stay with
// the service's own group.
constexpr char WatcherGroupName[] = "quorin-watch";
