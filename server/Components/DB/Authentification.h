// Login and logout routes: POST and DELETE "/auth".
#pragma once

namespace Components::DB {

// Registers POST and DELETE "/auth", takes the session lifetime ("custom_config"/
// "session_ttl", days) and limit ("app"/"max_connections") from the configuration, reloads
// the sessions stored in the session folder and expires old ones; the stored sessions
// reconnect in the background (Models::StopReconnecting waits for them). Call once at
// start-up, after InitCommon.
void InitAuthentification();

}  // namespace Components::DB
