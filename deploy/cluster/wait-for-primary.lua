-- HAProxy action: holds a new client connection while its backend has no usable server, for at
-- most a given number of milliseconds, then lets HAProxy pick a server as usual.
--
-- During a switchover there is a moment with no primary: the old one has stopped, the new one
-- is still being promoted. Without this, HAProxy closes each connection opened in that moment
-- at once (no server), and the request behind it fails. Held here, the connection goes on to
-- the new primary as soon as HAProxy's check marks it up. What HAProxy counts as usable is
-- unchanged: a node in recovery or without the leader key is never chosen.
--
-- haproxy.cfg:  lua-load /etc/haproxy/wait-for-primary.lua            (global section)
--               tcp-request inspect-delay 5s
--               tcp-request content lua.wait_for_primary BACKEND MILLISECONDS
core.register_action("wait_for_primary", { "tcp-req" }, function(txn, backend, limit)
    local waited, step = 0, 20
    limit = tonumber(limit)
    while txn.f:nbsrv(backend) == 0 and waited < limit do
        core.msleep(step)
        waited = waited + step
    end
end, 2)
