"""Stopping the real binary with SIGTERM or SIGINT: requests in flight are answered, a budget
is never left half made, idle connections end at once, a second signal ends the process."""
import signal
import socket
import threading
import time

import pytest
import requests

from app.helpers import BASE, session_for
from apptesting import PORT

# The program's wait for busy connections once stopped; a clean stop ends well before it.
GRACE = 20


def test_stop_under_budget_creations(app, pg):
    cookies, _ = session_for("stop@example.org", "pw")
    answered = []  # (name, status) of every creation that got an answer
    lock = threading.Lock()
    over = threading.Event()

    def client(number):
        with requests.Session() as session:
            for n in range(100000):
                if over.is_set():
                    return
                name = f"c{number}-{n}"
                try:
                    answer = session.post(BASE + "/api/v1/budget/new", data={"name": name},
                                          cookies=cookies, allow_redirects=False, timeout=30)
                except requests.ConnectionError:
                    return  # the server has stopped accepting
                with lock:
                    answered.append((name, answer.status_code))

    threads = [threading.Thread(target=client, args=(i,)) for i in range(32)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 20
    while len(answered) < 200 and time.monotonic() < deadline:
        time.sleep(0.05)
    signalled = time.monotonic()
    app.proc.send_signal(signal.SIGTERM)
    status = app.wait(timeout=GRACE + 10)
    took = time.monotonic() - signalled
    over.set()
    for thread in threads:
        thread.join(timeout=30)

    assert status == 0, app.stderr()
    assert took < GRACE and "still busy" not in app.stderr(), (took, app.stderr())
    created = {name for name, code in answered if code == 200}
    assert len(created) >= 200 and {code for _, code in answered} == {200}
    budgets = {name for (name,) in pg.query("SELECT name FROM budgets")}
    linked = {name for (name,) in pg.query(
        "SELECT b.name FROM budgets b JOIN user_budgets ub ON ub.budget_id = b.id")}
    assert created <= linked, "an answered creation lacks a row"
    assert budgets == linked, f"budgets without their membership row: {budgets - linked}"


def connect():
    return socket.create_connection(("127.0.0.1", PORT), timeout=10)


def read_all(conn):
    chunks = []
    while chunk := conn.recv(65536):
        chunks.append(chunk)
    return b"".join(chunks)


@pytest.mark.parametrize("signals, status, answered", [
    pytest.param([signal.SIGTERM], 0, True, id="SIGTERM"),
    pytest.param([signal.SIGINT], 0, True, id="SIGINT"),
    pytest.param([signal.SIGTERM, signal.SIGTERM], -signal.SIGTERM, False, id="second SIGTERM"),
    pytest.param([signal.SIGTERM, signal.SIGINT], -signal.SIGINT, False, id="SIGINT after SIGTERM"),
])
def test_signals_with_an_idle_and_a_busy_connection(app, signals, status, answered):
    idle = connect()
    idle.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
    assert idle.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n")
    busy = connect()
    busy.sendall(b"GET /login HTTP/1.1\r\nHost: localhost\r\n")  # the header is not complete
    time.sleep(0.2)

    app.proc.send_signal(signals[0])
    # The idle connection is closed at once, without another answer.
    assert read_all(idle) == b""
    for number in signals[1:]:
        time.sleep(0.1)
        app.proc.send_signal(number)
    if answered:
        time.sleep(0.3)
        assert app.proc.poll() is None, "did not wait for the request in progress"
        busy.sendall(b"\r\n")
        answer = read_all(busy)
        assert answer.startswith(b"HTTP/1.1 200 OK\r\n") and b"\r\nConnection: close\r\n" in answer
    assert app.wait(timeout=GRACE + 10) == status
    with pytest.raises(OSError):
        connect()
    idle.close()
    busy.close()
