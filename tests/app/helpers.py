"""Helpers of the application tests: forms, sessions and tokens."""
import time

import jwt
import requests

from apptesting import TEST_KEY

BASE = "http://127.0.0.1:1323"


def post_form(path, fields, cookies=None, query=""):
    return requests.post(BASE + path + query, data=fields, cookies=cookies,
                         allow_redirects=False, timeout=30)


def fetch(path, cookies=None, headers=None):
    return requests.get(BASE + path, cookies=cookies, headers=headers, allow_redirects=False,
                        timeout=30)


def register(email, password, name):
    return post_form("/api/v1/user/register", {"email": email, "password": password, "name": name})


def login(email, password):
    return post_form("/api/v1/user/login", {"username": email, "password": password})


def session_for(email, password, name="Ada"):
    """Registers and logs in; returns the session cookie dict and the user's ID."""
    assert register(email, password, name).status_code == 200
    answer = login(email, password)
    assert answer.status_code == 200, answer.text
    token = answer.json()["token"]
    return {"authentication": token}, jwt.decode(token, TEST_KEY, algorithms=["HS256"])["id"]


def token(key=TEST_KEY, algorithm="HS256", exp_in=3600, **claims):
    payload = {"exp": int(time.time()) + exp_in, "id": "01ARZ3NDEKTSV4RRFFQ69G5FAV",
               "name": "Grace", "usr": "grace@example.org"}
    payload.update(claims)
    payload = {k: v for k, v in payload.items() if v is not None}
    return jwt.encode(payload, key, algorithm=algorithm)


def set_cookies(answer):
    return answer.raw.headers.getlist("Set-Cookie")
