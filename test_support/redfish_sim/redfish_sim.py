#!/usr/bin/env python3
"""A simulated Redfish service of the management controller: an HTTPS server on the loopback address.

Usage: redfish_sim.py --bind ADDR --cert PEM --key PEM --scenario JSON --record JSONL --ready FILE [--port N]
                      [--accounts JSON]

It is a Redfish service a standard client accepts: the service root at /redfish/v1 and /redfish/v1/, a resource
tree of its own (systems, managers, the update service with its firmware inventory, the session and task
services), the members every resource carries, credentials asked for everywhere but the documents a Redfish
service shows anyone, and Redfish error objects for errors. A test scripts what the controller answers on top of
that.

The standard actions of its systems and managers (Reset) and of its update service (SimpleUpdate) are carried out
for every such resource the service has or a scenario serves: a reset type outside the listed ones, a missing
parameter or a body that is not JSON is answered 400; a simple update over HTTPS is accepted with a task that ends
in an exception, since the controller reaches no image server.

The scenario file is read afresh for every request, so a test may rewrite it between requests. Its form:

  {
    "routes": [
      {"method": "GET", "path": "/redfish/v1/Managers/bmc",
       "responses": [
         {"status": 503, "repeat": 2},
         {"status": 200, "headers": {"X-A": "b"}, "json": {"Oem": {}}}
       ]}
    ],
    "default": {"status": 404, "body": "not found"}
  }

A "job_queue" member simulates the controller's job queue: {"path": P, "jobs": [{"Id": "JID_1", "JobType":
"FirmwareUpdate", "delete_status": 200}, ...]}. GET P lists the jobs not yet deleted as "Members" of
{"@odata.id": P/Id}; GET P/Id answers the job (its members but "delete_status"); DELETE P/Id answers
"delete_status" (default 200) and, for a 2xx one, takes the job off the queue for the rest of the server's life.

A route matches by method ("*" for any) and by path (the query is not part of it; a trailing "/" is not either).
Its responses are used in order, each "repeat" times (default 1); the last one then answers every further
request. A response holds "status", optional "headers", and a body as "json" (serialised compactly) or "body"
(text); a "stall_seconds" value sends the headers and the first "stall_after_bytes" bytes (default 1) of the
body, then stays silent for that long before closing, as a controller that stops mid-transfer; "drop": true
closes the connection without any answer, as a controller that goes down while it is asked. A response with
"switch_identity": {"cert": PEM, "key": PEM} (paths) makes the server show that certificate and key from the
next connection on, as a controller that comes back from a reset with a new key; the answer itself (or the drop)
still goes out under the old one.

Who answers, in this order: the routes; the documents anyone may read (/redfish, the service root, /redfish/v1/odata,
/redfish/v1/$metadata) and the session service; the job queue; "default"; the service's own resource tree; a
404. So a scenario with a "default" hides the own tree but never the service root or the log-in.

What a Redfish service does to every answer, scripted or its own:
  - credentials: every request but a GET or HEAD of the documents anyone may read and the log-in (POST to
    /redfish/v1/SessionService/Sessions) needs one of: "Authorization: Bearer <token>" (the scheme in any letter
    case) with a token of the accounts file, "Authorization: Basic" of a user and password of the accounts file,
    or "X-Auth-Token" of a session this server opened. Anything else is answered 401 with
    "WWW-Authenticate: Basic realm=\"Redfish\"" and a Redfish error object, before any route is looked at.
  - a 200 answer to a GET or HEAD under /redfish/v1 whose body is a JSON object is completed with the members a
    resource must have and lacks (compared ignoring letter case, as the library looks them up): "@odata.id" (the
    path), "@odata.type" (by the path; a body with "Members" is a collection), "Id" (the last path segment; not
    for collections), "Name", "Members@odata.count" for collections, and, when the body has no "Actions", the
    standard actions of the resource and those the scenario's POST routes at <path>/Actions/<name> or
    <path>/Actions/Oem/<name> show.
  - an answer of status 400 or more without "json" or "body" gets a Redfish error object:
    {"error": {"code": ..., "message": ..., "@Message.ExtendedInfo": [...]}}.
A response with "raw": true is sent as scripted, as a controller that breaks these rules.

The accounts file (read afresh for every request; missing: no account) holds {"tokens": [bearer tokens the
controller issued], "users": {"name": "password"}}.

Every request is appended to the record file as one JSON line before its answer is sent:
  method, path, query, header_lines (raw, as received), headers ([name, value] pairs), body (text, bytes that
  are not UTF-8 replaced), body_length, body_sha256, and for multipart/form-data bodies "parts": name,
  filename, content_type, data, size, sha256 (hex SHA-256 of the exact bytes, so that a test can tell a binary
  upload arrived unchanged).

When the server listens it writes its port to the ready file (written under another name, then renamed).
TLS handshakes that fail (a client refusing the certificate) are not requests and are not recorded.

  redfish_sim.py --forks

starts services on request instead, each a fork of this process with the modules above loaded: a test that starts
hundreds of services paid the interpreter's start and those imports, a tenth of a second, for each. Requests come on
standard input, one JSON object per line, and each gets one line of answer on standard output:
  {"start": [ARGUMENT, ...]}  starts a service with those arguments (as on the command line above; its --parent is
                              this process) in a process group of its own, standard input and output /dev/null,
                              standard error this process's: its process id.
  {"poll": PID}               "running", or "ended" once the service has ended (it is then reaped); "unknown" for a
                              process that is not a service of this one.
  {"stop": PID}               ends the service (SIGTERM) and waits until it has ended and reaps it: "ended" (or
                              "unknown", and nothing is signalled).
Only this process signals its services, and only those it has not reaped, whose numbers are still theirs. When
standard input ends (the test is over, however it ended) every service still running is ended (SIGTERM), reaped,
and this process exits; when this process itself is gone, however it ended (killed outright too), the kernel kills
every service it started, at whatever point of its start the service is.
"""

import argparse
import base64
import binascii
import ctypes
import hashlib
import json
import os
import re
import secrets
import signal
import socket
import ssl
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

STATE_LOCK = threading.Lock()
ROUTE_USES = {}
DELETED_JOBS = set()
# Open sessions: X-Auth-Token -> {"Id": ..., "UserName": ...}.
SESSIONS = {}
SESSION_COUNT = [0]

ROOT = "/redfish/v1"
SESSION_SERVICE = ROOT + "/SessionService"
SESSIONS_PATH = SESSION_SERVICE + "/Sessions"
SYSTEMS = ROOT + "/Systems"
MANAGERS = ROOT + "/Managers"
UPDATE_SERVICE = ROOT + "/UpdateService"
FIRMWARE_INVENTORY = UPDATE_SERVICE + "/FirmwareInventory"
SYSTEM = SYSTEMS + "/System.Embedded.1"
MANAGER = MANAGERS + "/Orlix.Embedded.1"
TASK_SERVICE = ROOT + "/TaskService"
TASKS_PATH = TASK_SERVICE + "/Tasks"
# What a Redfish service shows anyone: the version document, the service root and the OData documents.
OPEN_DOCUMENTS = ("/redfish", ROOT, ROOT + "/odata", ROOT + "/$metadata")

# Message registry entries the service's own errors use (Base, unless said): key -> (message, resolution).
REGISTRY = "Base.1.13"
MESSAGES = {
    "GeneralError": ("A general error has occurred. See Resolution for information on how to resolve the error.",
                     "None."),
    "NoValidSession": ("There is no valid session established with the implementation.",
                       "Establish a session before attempting any operations."),
    "ResourceAtUriUnauthorized": ("While accessing the resource at '%1', the service received an authorization "
                                  "error '%2'.", "Ensure that the appropriate access is provided for the service "
                                  "in order for it to access the URI."),
    "ResourceMissingAtURI": ("The resource at the URI '%1' was not found.",
                             "Place a valid resource at the URI or correct the URI and resubmit the request."),
    "OperationNotAllowed": ("The HTTP method is not allowed on this resource.", "None."),
    "MalformedJSON": ("The request body submitted was malformed JSON and could not be parsed by the receiving "
                      "service.", "Ensure that the request body is valid JSON and resubmit the request."),
    "PropertyMissing": ("The property '%1' is a required property and must be included in the request.",
                        "Ensure that the property is in the request body and has a valid value and retry the "
                        "operation."),
    "ActionParameterValueNotInList": ("The value '%1' for the parameter '%2' in the action '%3' is not in the list "
                                      "of acceptable values.", "Choose a value from the enumeration list that the "
                                      "implementation can support and resubmit the request if the operation "
                                      "failed."),
    "InternalError": ("The request failed due to an internal service error. The service is still operational.",
                      "Resubmit the request. If the problem persists, consider resetting the service."),
    "ServiceTemporarilyUnavailable": ("The service is temporarily unavailable. Retry in %1 seconds.",
                                      "Wait for the indicated retry duration and retry the operation."),
    # Of the Update registry.
    "TransferFailed": ("Transfer of image '%1' to '%2' failed.",
                       "Check the image URI and the network path to it, then retry the operation."),
    "ResourceInUse": ("The change to the requested resource failed because the resource is in use or in "
                      "transition.", "Remove the condition and resubmit the request if the operation failed."),
}
# The message an error status gets when the scenario scripts only the status.
STATUS_MESSAGES = {400: "GeneralError", 401: "NoValidSession", 404: "ResourceMissingAtURI",
                   405: "OperationNotAllowed", 409: "ResourceInUse", 500: "InternalError",
                   503: "ServiceTemporarilyUnavailable"}

# @odata.type by path (after the trailing "/" is taken off): the first pattern that matches whole.
TYPES = [
    (ROOT, "#ServiceRoot.v1_5_0.ServiceRoot"),
    (SYSTEMS, "#ComputerSystemCollection.ComputerSystemCollection"),
    (SYSTEMS + "/[^/]+", "#ComputerSystem.v1_13_0.ComputerSystem"),
    (MANAGERS, "#ManagerCollection.ManagerCollection"),
    (MANAGERS + "/[^/]+", "#Manager.v1_10_0.Manager"),
    (ROOT + "/Chassis", "#ChassisCollection.ChassisCollection"),
    (ROOT + "/Chassis/[^/]+", "#Chassis.v1_14_0.Chassis"),
    (UPDATE_SERVICE, "#UpdateService.v1_8_0.UpdateService"),
    (UPDATE_SERVICE + "/(?:FirmwareInventory|SoftwareInventory)",
     "#SoftwareInventoryCollection.SoftwareInventoryCollection"),
    (UPDATE_SERVICE + "/(?:FirmwareInventory|SoftwareInventory)/[^/]+", "#SoftwareInventory.v1_2_3.SoftwareInventory"),
    (SESSION_SERVICE, "#SessionService.v1_1_8.SessionService"),
    (SESSIONS_PATH, "#SessionCollection.SessionCollection"),
    (SESSIONS_PATH + "/[^/]+", "#Session.v1_3_0.Session"),
    (ROOT + "/TaskService", "#TaskService.v1_1_4.TaskService"),
    (ROOT + "/TaskService/Tasks", "#TaskCollection.TaskCollection"),
    (ROOT + "/TaskService/Tasks/[^/]+", "#Task.v1_4_3.Task"),
    (ROOT + "/JobService", "#JobService.v1_0_2.JobService"),
    (".*/Jobs", "#JobCollection.JobCollection"),
    (".*/Jobs/[^/]+", "#Job.v1_0_2.Job"),
]
# A path segment that names a type (an OEM resource or collection), as opposed to an identifier.
TYPE_SEGMENT = re.compile(r"[A-Z][A-Za-z]*")


def normalized(path):
    return path.rstrip("/") or "/"


def load_json_file(path, what):
    if not path:
        return {}
    try:
        with open(path, "r", encoding="utf-8") as f:
            content = json.load(f)
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as error:
        sys.stderr.write("redfish_sim: %s %s: %s\n" % (what, path, error))
        return {}
    if not isinstance(content, dict):
        sys.stderr.write("redfish_sim: %s %s: not a JSON object\n" % (what, path))
        return {}
    return content


# ---- errors ----

def message(key, args=(), registry=REGISTRY):
    text, resolution = MESSAGES[key]
    for index, arg in enumerate(args, 1):
        text = text.replace("%%%d" % index, str(arg))
    return {"@odata.type": "#Message.v1_1_1.Message", "MessageId": "%s.%s" % (registry, key), "Message": text,
            "MessageArgs": [str(arg) for arg in args], "MessageSeverity": "Critical", "Severity": "Critical",
            "Resolution": resolution}


def error_body(key, args=()):
    entry = message(key, args)
    return {"error": {"code": entry["MessageId"], "message": entry["Message"], "@Message.ExtendedInfo": [entry]}}


def error_response(status, key, args=(), headers=None):
    return {"status": status, "headers": dict(headers or {}), "json": error_body(key, args), "raw": True}


def status_error_body(status, path):
    key = STATUS_MESSAGES.get(status, "GeneralError")
    if key == "ResourceMissingAtURI":
        return error_body(key, [path])
    if key == "ServiceTemporarilyUnavailable":
        return error_body(key, ["10"])
    return error_body(key)


UNAUTHORIZED_HEADERS = {"WWW-Authenticate": 'Basic realm="Redfish"'}


# ---- credentials and sessions ----

def is_open(method, path):
    target = normalized(path)
    if method in ("GET", "HEAD") and target in OPEN_DOCUMENTS:
        return True
    return method == "POST" and target == SESSIONS_PATH


def authenticated(headers, accounts):
    session_token = headers.get("X-Auth-Token")
    if session_token is not None:
        with STATE_LOCK:
            return session_token in SESSIONS
    authorization = headers.get("Authorization")
    if not authorization:
        return False
    scheme, _, value = authorization.strip().partition(" ")
    value = value.strip()
    if scheme.lower() == "bearer":
        return value != "" and value in accounts.get("tokens", [])
    if scheme.lower() == "basic":
        try:
            decoded = base64.b64decode(value, validate=True).decode("utf-8")
        except (binascii.Error, ValueError):
            return False
        user, colon, password = decoded.partition(":")
        users = accounts.get("users", {})
        return colon == ":" and user in users and users[user] == password
    return False


def session_body(session):
    return {"@odata.id": SESSIONS_PATH + "/" + session["Id"], "@odata.type": "#Session.v1_3_0.Session",
            "Id": session["Id"], "Name": "User Session", "UserName": session["UserName"]}


def log_in(body, accounts):
    try:
        request = json.loads(body.decode("utf-8") or "null")
    except (UnicodeDecodeError, ValueError):
        return error_response(400, "MalformedJSON")
    if not isinstance(request, dict):
        return error_response(400, "MalformedJSON")
    for member in ("UserName", "Password"):
        if not isinstance(request.get(member), str):
            return error_response(400, "PropertyMissing", [member])
    users = accounts.get("users", {})
    if request["UserName"] not in users or users[request["UserName"]] != request["Password"]:
        return error_response(401, "ResourceAtUriUnauthorized", [SESSIONS_PATH, "Invalid username or password"],
                              UNAUTHORIZED_HEADERS)
    token = secrets.token_hex(16)
    with STATE_LOCK:
        SESSION_COUNT[0] += 1
        session = {"Id": str(SESSION_COUNT[0]), "UserName": request["UserName"]}
        SESSIONS[token] = session
    location = SESSIONS_PATH + "/" + session["Id"]
    return {"status": 201, "headers": {"X-Auth-Token": token, "Location": location}, "json": session_body(session),
            "raw": True}


def session_service_response(method, path, body, accounts):
    """The session service's answer, or None when the request is not one of its paths."""
    target = normalized(path)
    if target == SESSIONS_PATH and method == "POST":
        return log_in(body, accounts)
    with STATE_LOCK:
        sessions = list(SESSIONS.items())
    if target == SESSION_SERVICE:
        return own_resource(method, {"Name": "Session Service", "ServiceEnabled": True, "SessionTimeout": 1800,
                                     "Sessions": {"@odata.id": SESSIONS_PATH}})
    if target == SESSIONS_PATH:
        members = [{"@odata.id": SESSIONS_PATH + "/" + s["Id"]} for _, s in sessions]
        return own_resource(method, {"Members": members}, allowed=("GET", "HEAD", "POST"))
    for token, session in sessions:
        if target != SESSIONS_PATH + "/" + session["Id"]:
            continue
        if method == "DELETE":
            with STATE_LOCK:
                SESSIONS.pop(token, None)
            return {"status": 204}
        return own_resource(method, session_body(session), allowed=("GET", "HEAD", "DELETE"))
    return None


# ---- the service's own resources ----

def link(path):
    return {"@odata.id": path}


def own_resource(method, body, allowed=("GET", "HEAD"), headers=None):
    if method not in allowed:
        return error_response(405, "OperationNotAllowed", headers={"Allow": ", ".join(allowed)})
    return {"status": 200, "headers": dict(headers or {}), "json": body}


# The standard actions the service carries out, by the resources that have them: resource path pattern, action,
# the parameter whose values are listed, and those values.
STANDARD_ACTIONS = [
    (SYSTEMS + "/[^/]+", "ComputerSystem.Reset", "ResetType",
     ["On", "ForceOff", "GracefulShutdown", "GracefulRestart", "ForceRestart", "PowerCycle"]),
    (MANAGERS + "/[^/]+", "Manager.Reset", "ResetType", ["GracefulRestart"]),
    (UPDATE_SERVICE, "UpdateService.SimpleUpdate", "TransferProtocol", ["HTTPS"]),
]
FIRMWARE = [
    ("Installed-25227-7.00.00.00", {"Name": "Integrated Orlix", "Version": "7.00.00.00", "SoftwareId": "25227"}),
    ("Installed-159-2.19.1", {"Name": "BIOS", "Version": "2.19.1", "SoftwareId": "159"}),
]
# Tasks of simple updates: Id -> the task resource.
TASKS = {}


def standard_actions(path):
    actions = {}
    for pattern, name, parameter, values in STANDARD_ACTIONS:
        if re.fullmatch(pattern, path):
            actions["#" + name] = {"target": path + "/Actions/" + name, parameter + "@Redfish.AllowableValues": values}
    return actions


def resource_served(scenario, path):
    if path in (SYSTEM, MANAGER, UPDATE_SERVICE):
        return True
    return any(route.get("method", "*") in ("*", "GET") and normalized(route.get("path", "")) == path
               for route in scenario.get("routes", []))


def json_object(body):
    try:
        request = json.loads(body.decode("utf-8") or "{}")
    except (UnicodeDecodeError, ValueError):
        return None
    return request if isinstance(request, dict) else None


def standard_action_response(scenario, method, path, body):
    """The answer to one of the standard actions, or None when the path is none of a resource the service has."""
    for pattern, name, parameter, values in STANDARD_ACTIONS:
        match = re.fullmatch("(" + pattern + ")/Actions/" + re.escape(name), path)
        if not match or not resource_served(scenario, match.group(1)):
            continue
        if method != "POST":
            return error_response(405, "OperationNotAllowed", headers={"Allow": "POST"})
        request = json_object(body)
        if request is None:
            return error_response(400, "MalformedJSON")
        if name == "UpdateService.SimpleUpdate":
            return simple_update(request, values)
        if parameter not in request:
            return error_response(400, "PropertyMissing", [parameter])
        if request[parameter] not in values:
            return error_response(400, "ActionParameterValueNotInList", [request[parameter], parameter, name])
        return {"status": 204}
    return None


def simple_update(request, protocols):
    image = request.get("ImageURI")
    if not isinstance(image, str):
        return error_response(400, "PropertyMissing", ["ImageURI"])
    protocol = request.get("TransferProtocol", "HTTPS" if image.lower().startswith("https://") else None)
    if protocol not in protocols:
        return error_response(400, "ActionParameterValueNotInList",
                              [protocol, "TransferProtocol", "UpdateService.SimpleUpdate"])
    # The controller's only link is the host's USB one: no image server is reachable, and the task says so.
    with STATE_LOCK:
        identity = str(len(TASKS) + 1)
        task = {"@odata.id": TASKS_PATH + "/" + identity, "@odata.type": "#Task.v1_4_3.Task", "Id": identity,
                "Name": "Simple Update", "TaskState": "Exception", "TaskStatus": "Critical",
                "Messages": [message("TransferFailed", [image, UPDATE_SERVICE], registry="Update.1.0")]}
        TASKS[identity] = task
    return {"status": 202, "headers": {"Location": task["@odata.id"]}, "json": task, "raw": True}


def children(scenario, collection):
    """The member paths a scenario serves directly below a collection, beside the service's own."""
    paths = []
    for route in scenario.get("routes", []):
        path = normalized(route.get("path", ""))
        if route.get("method", "*") in ("*", "GET") and path.rpartition("/")[0] == collection and path not in paths:
            paths.append(path)
    return paths


def collection_body(scenario, collection, own):
    members = list(own)
    members += [p for p in children(scenario, collection) if p not in members]
    return {"Members": [link(p) for p in members]}


def own_tree_response(scenario, method, path, body):
    """The service's own answer, or None when it has no resource at the path."""
    target = normalized(path)
    if target == "/redfish":
        return own_resource(method, {"v1": ROOT + "/"})
    if target == ROOT:
        return own_resource(method, {
            "Id": "RootService", "Name": "Root Service", "RedfishVersion": "1.11.0",
            "UUID": "5a6f7276-4f72-6c69-7853-696d756c6174", "Vendor": "Zorv", "Product": "Orlix",
            "Systems": link(SYSTEMS), "Managers": link(MANAGERS), "UpdateService": link(UPDATE_SERVICE),
            "SessionService": link(SESSION_SERVICE), "Tasks": link(TASK_SERVICE),
            "Links": {"Sessions": link(SESSIONS_PATH)}})
    if target == ROOT + "/odata":
        services = [("Service", ROOT + "/"), ("Systems", SYSTEMS), ("Managers", MANAGERS),
                    ("UpdateService", UPDATE_SERVICE), ("SessionService", SESSION_SERVICE),
                    ("Sessions", SESSIONS_PATH), ("Tasks", TASK_SERVICE)]
        return own_resource(method, {"@odata.context": ROOT + "/$metadata",
                                     "value": [{"name": n, "kind": "Singleton", "url": u} for n, u in services]})
    if target == ROOT + "/$metadata":
        if method not in ("GET", "HEAD"):
            return error_response(405, "OperationNotAllowed", headers={"Allow": "GET, HEAD"})
        return {"status": 200, "headers": {"Content-Type": "application/xml"}, "body": metadata_document()}
    response = standard_action_response(scenario, method, target, body)
    if response is not None:
        return response
    if target == SYSTEMS:
        return own_resource(method, collection_body(scenario, SYSTEMS, [SYSTEM]))
    if target == SYSTEM:
        return own_resource(method, {
            "Name": "System", "SystemType": "Physical", "PowerState": "On",
            "Status": {"State": "Enabled", "Health": "OK"},
            "Boot": {"BootSourceOverrideEnabled": "Disabled", "BootSourceOverrideTarget": "None"},
            "Actions": standard_actions(SYSTEM)})
    if target == MANAGERS:
        return own_resource(method, collection_body(scenario, MANAGERS, [MANAGER]))
    if target == MANAGER:
        return own_resource(method, {
            "Name": "Manager", "ManagerType": "BMC", "FirmwareVersion": FIRMWARE[0][1]["Version"],
            "Status": {"State": "Enabled", "Health": "OK"}, "Actions": standard_actions(MANAGER)})
    if target == UPDATE_SERVICE:
        return own_resource(method, {"Name": "Update Service", "ServiceEnabled": True,
                                     "FirmwareInventory": link(FIRMWARE_INVENTORY),
                                     "Actions": standard_actions(UPDATE_SERVICE)})
    if target == FIRMWARE_INVENTORY:
        members = collection_body(scenario, FIRMWARE_INVENTORY, [FIRMWARE_INVENTORY + "/" + i for i, _ in FIRMWARE])
        # The maker's clients send the collection's entity tag back as If-Match with an upload.
        tag = hashlib.sha256(json.dumps(members).encode("utf-8")).hexdigest()[:16]
        return own_resource(method, members, headers={"ETag": 'W/"%s"' % tag})
    for identity, component in FIRMWARE:
        if target == FIRMWARE_INVENTORY + "/" + identity:
            return own_resource(method, dict(component, Updateable=True, Status={"State": "Enabled", "Health": "OK"}))
    with STATE_LOCK:
        tasks = dict(TASKS)
    if target == TASK_SERVICE:
        return own_resource(method, {"Name": "Task Service", "ServiceEnabled": True, "Tasks": link(TASKS_PATH)})
    if target == TASKS_PATH:
        return own_resource(method, {"Members": [link(task["@odata.id"]) for task in tasks.values()]})
    for task in tasks.values():
        if target == task["@odata.id"]:
            return own_resource(method, task)
    return None


def metadata_document():
    namespaces = sorted({t.split(".")[0].lstrip("#") for _, t in TYPES})
    references = "".join(
        '  <edmx:Reference Uri="http://redfish.dmtf.org/schemas/v1/%s_v1.xml">\n'
        '    <edmx:Include Namespace="%s"/>\n  </edmx:Reference>\n' % (n, n) for n in namespaces)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<edmx:Edmx xmlns:edmx="http://docs.oasis-open.org/odata/ns/edmx" Version="4.0">\n' + references +
            '  <edmx:DataServices>\n'
            '    <Schema xmlns="http://docs.oasis-open.org/odata/ns/edm" Namespace="Service">\n'
            '      <EntityContainer Name="Service" Extends="ServiceRoot.v1_5_0.ServiceContainer"/>\n'
            '    </Schema>\n  </edmx:DataServices>\n</edmx:Edmx>\n')


# ---- the resource members every answer carries ----

def odata_type(path, collection):
    for pattern, name in TYPES:
        if re.fullmatch(pattern, path):
            return name
    segments = path.split("/")
    for index in range(len(segments) - 1, 0, -1):
        segment = segments[index]
        if segment in ("Oem", "Actions") or not TYPE_SEGMENT.fullmatch(segment):
            continue
        if collection:
            return "#%sCollection.%sCollection" % (segment, segment)
        return "#%s.v1_0_0.%s" % (segment, segment)
    return "#Resource.v1_0_0.Resource"


def has_member(body, name):
    return any(key.lower() == name.lower() for key in body)


def scripted_actions(scenario, path):
    """The actions of the resource at `path` as the scenario's POST routes below it show them."""
    actions = {}
    for route in scenario.get("routes", []):
        if route.get("method", "*") not in ("*", "POST"):
            continue
        target = normalized(route.get("path", ""))
        match = re.fullmatch(re.escape(path) + r"/Actions/(Oem/)?([^/]+)", target)
        if not match:
            continue
        where = actions.setdefault("Oem", {}) if match.group(1) else actions
        where["#" + match.group(2)] = {"target": target}
    return actions


def completed(scenario, path, body):
    target = normalized(path)
    if not isinstance(body, dict) or not (target == ROOT or target.startswith(ROOT + "/")):
        return body
    if target in (ROOT + "/odata", ROOT + "/$metadata"):
        return body
    collection = isinstance(body.get("Members"), list)
    identity = "RootService" if target == ROOT else target.rpartition("/")[2]
    head = {}
    if not has_member(body, "@odata.id"):
        head["@odata.id"] = target
    if not has_member(body, "@odata.type"):
        head["@odata.type"] = odata_type(target, collection)
    if not collection and not has_member(body, "Id"):
        head["Id"] = identity
    if not has_member(body, "Name"):
        head["Name"] = "Root Service" if target == ROOT else identity + " Collection" if collection else identity
    out = dict(head)
    out.update(body)
    if collection and not has_member(body, "Members@odata.count"):
        out["Members@odata.count"] = len(body["Members"])
    if not has_member(body, "Actions"):
        actions = dict(standard_actions(target), **scripted_actions(scenario, target))
        if actions:
            out["Actions"] = actions
    return out


# ---- scripted answers ----

def route_response(scenario, method, path):
    target = normalized(path)
    for index, route in enumerate(scenario.get("routes", [])):
        if route.get("method", "*") not in ("*", method) or normalized(route.get("path", "")) != target:
            continue
        responses = route.get("responses") or [{"status": 200}]
        with STATE_LOCK:
            used = ROUTE_USES.get(index, 0)
            ROUTE_USES[index] = used + 1
        for response in responses:
            repeat = int(response.get("repeat", 1))
            if used < repeat:
                return response
            used -= repeat
        return responses[-1]
    return None


def job_queue_response(scenario, method, path):
    """The job queue's answer to a request, or None when the request is not one of its paths."""
    queue = scenario.get("job_queue")
    if not queue:
        return None
    base = normalized(queue.get("path", ""))
    target = normalized(path)
    with STATE_LOCK:
        jobs = [job for job in queue.get("jobs", []) if job.get("Id") not in DELETED_JOBS]
    if target == base and method == "GET":
        members = [{"@odata.id": base + "/" + job["Id"]} for job in jobs]
        return {"status": 200, "json": {"@odata.id": base, "Members": members, "Members@odata.count": len(members)}}
    for job in jobs:
        if target != base + "/" + job["Id"]:
            continue
        if method == "GET":
            body = {key: value for key, value in job.items() if key != "delete_status"}
            body["@odata.id"] = target
            return {"status": 200, "json": body}
        if method == "DELETE":
            status = int(job.get("delete_status", 200))
            if 200 <= status < 300:
                with STATE_LOCK:
                    DELETED_JOBS.add(job["Id"])
                return {"status": status, "json": {}}
            return {"status": status}
    return None


def choose_response(scenario, accounts, method, path, headers, body):
    if not is_open(method, path) and not authenticated(headers, accounts):
        return error_response(401, "NoValidSession", headers=UNAUTHORIZED_HEADERS)
    response = route_response(scenario, method, path)
    if response is not None:
        return response
    if normalized(path) in OPEN_DOCUMENTS:
        return own_tree_response(scenario, method, path, body)
    response = session_service_response(method, path, body, accounts)
    if response is not None:
        return response
    response = job_queue_response(scenario, method, path)
    if response is not None:
        return response
    if "default" in scenario:
        return scenario["default"]
    response = own_tree_response(scenario, method, path, body)
    if response is not None:
        return response
    return error_response(404, "ResourceMissingAtURI", [path])


def finished(scenario, method, path, response):
    """The response as a Redfish service sends it: errors as error objects, resources with their members."""
    if response.get("raw") or response.get("drop"):
        return response
    status = int(response.get("status", 200))
    out = dict(response)
    if status >= 400 and "json" not in response and "body" not in response:
        out["json"] = status_error_body(status, path)
    if status == 401 and not any(name.lower() == "www-authenticate" for name in response.get("headers", {})):
        out["headers"] = dict(response.get("headers", {}), **UNAUTHORIZED_HEADERS)
    if status == 200 and method in ("GET", "HEAD") and "json" in response:
        out["json"] = completed(scenario, path, response["json"])
    return out


def parse_multipart(content_type, body):
    boundary = None
    for item in content_type.split(";")[1:]:
        name, _, value = item.strip().partition("=")
        if name.lower() == "boundary":
            boundary = value.strip('"')
    if not boundary:
        return None
    delimiter = b"--" + boundary.encode("latin-1")
    parts = []
    for chunk in body.split(delimiter)[1:]:
        if chunk.startswith(b"--"):
            break
        if chunk.startswith(b"\r\n"):
            chunk = chunk[2:]
        head, _, data = chunk.partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        part = {"name": None, "filename": None, "content_type": None, "headers": []}
        for line in head.decode("latin-1").split("\r\n"):
            key, _, value = line.partition(":")
            part["headers"].append([key, value.strip()])
            if key.lower() == "content-disposition":
                for item in value.split(";")[1:]:
                    k, _, v = item.strip().partition("=")
                    if k in ("name", "filename"):
                        part[k] = v.strip('"')
            elif key.lower() == "content-type":
                part["content_type"] = value.strip()
        part["data"] = data.decode("utf-8", "replace")
        part["size"] = len(data)
        part["sha256"] = hashlib.sha256(data).hexdigest()
        parts.append(part)
    return parts


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        # Requests are in the record file; only errors reach the test's output.
        pass

    def log_error(self, fmt, *args):
        sys.stderr.write("redfish_sim: " + (fmt % args) + "\n")

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def handle_any(self):
        body = self.read_body()
        url = urlsplit(self.path)
        record = {
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "header_lines": [line.rstrip("\r\n") for line in self.raw_header_lines],
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "body_length": len(body),
            "body_sha256": hashlib.sha256(body).hexdigest(),
        }
        content_type = self.headers.get("Content-Type", "")
        if content_type.lower().startswith("multipart/form-data"):
            record["parts"] = parse_multipart(content_type, body)
        # Recorded before the answer goes out, so a client that has its answer finds its request recorded.
        self.server.append_record(record)

        scenario = load_json_file(self.server.scenario_path, "scenario")
        accounts = load_json_file(self.server.accounts_path, "accounts")
        response = choose_response(scenario, accounts, self.command, url.path, self.headers, body)
        response = finished(scenario, self.command, url.path, response)
        if response.get("drop"):
            if "switch_identity" in response:
                self.server.switch_identity(response["switch_identity"])
            self.close_connection = True
            return
        if "json" in response:
            payload = json.dumps(response["json"], separators=(",", ":")).encode("utf-8")
        else:
            payload = str(response.get("body", "")).encode("utf-8")
        stall = float(response.get("stall_seconds", 0))
        if "switch_identity" in response:
            self.server.switch_identity(response["switch_identity"])

        status = int(response.get("status", 200))
        headers = response.get("headers", {})
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, str(value))
        if "json" in response and not any(name.lower() == "content-type" for name in headers):
            self.send_header("Content-Type", "application/json")
        if "json" in response:
            self.send_header("OData-Version", "4.0")
        if status != 204:
            # A stalling answer announces more than it sends, so the client keeps waiting for the rest.
            self.send_header("Content-Length", str(len(payload) + (64 if stall > 0 else 0)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if self.command == "HEAD" or status == 204:
            self.wfile.flush()
            return
        if stall > 0:
            first = int(response.get("stall_after_bytes", 1))
            self.wfile.write(payload[:first])
            self.wfile.flush()
            time.sleep(stall)
            return
        self.wfile.write(payload)
        self.wfile.flush()

    def parse_request(self):
        # Keep the header lines exactly as they came, before the parser folds them into a message object.
        stream = self.rfile
        tee = LineTee(stream)
        self.rfile = tee
        try:
            ok = super().parse_request()
        finally:
            self.rfile = stream
        self.raw_header_lines = [line.decode("latin-1") for line in tee.lines if line not in (b"\r\n", b"\n")]
        return ok

    do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = do_HEAD = handle_any


class LineTee:
    """Passes reads through to the request stream and keeps every line read, so the header block is recorded
    byte for byte (a space after the colon or not), which the message parser of http.server normalises."""

    def __init__(self, stream):
        self.stream = stream
        self.lines = []

    def readline(self, *args):
        line = self.stream.readline(*args)
        self.lines.append(line)
        return line

    def __getattr__(self, name):
        return getattr(self.stream, name)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, family, context, scenario_path, record_path, accounts_path):
        self.address_family = family
        self.context = context
        self.scenario_path = scenario_path
        self.record_path = record_path
        self.accounts_path = accounts_path
        self.record_lock = threading.Lock()
        super().__init__(address, Handler)

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        super().server_bind()

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, so a client that stops mid-handshake holds up nobody.
        try:
            request.settimeout(30)
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            sys.stderr.write("redfish_sim: TLS handshake failed: %s\n" % error)
            return
        try:
            Handler(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def switch_identity(self, identity):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(identity["cert"], identity["key"])
        # Connections accepted from now on handshake with the new key; this one keeps the key it was opened with.
        self.context = context

    def append_record(self, record):
        with self.record_lock:
            with open(self.record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")


def watch_parent(server, parent):
    """Ends the service when the test that started it (pid `parent`) is gone: a test that crashed never stops it,
    and the service would hold the test runner's output open (it shares the test's stderr) until the runner's
    time-out."""
    if parent <= 0:
        return

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        server.shutdown()

    threading.Thread(target=watch, daemon=True).start()


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--accounts", default="")
    parser.add_argument("--parent", type=int, default=0)
    args = parser.parse_args(argv)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    server = Server((args.bind, args.port), family, context, args.scenario, args.record, args.accounts)
    open(args.record, "a").close()
    temporary = args.ready + ".tmp"
    with open(temporary, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(temporary, args.ready)
    watch_parent(server, args.parent)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


PR_SET_PDEATHSIG = 1


def end_with_parent(parent):
    """Has the kernel kill this process the moment `parent`, the process that forked it, is gone, however it ended:
    a service still at its start (a certificate that does not come, a slow import) has no thread yet that watches
    its parent, and a SIGKILL of the parent leaves it no other word."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(ctypes.c_int(PR_SET_PDEATHSIG), ctypes.c_ulong(signal.SIGKILL), ctypes.c_ulong(0),
                  ctypes.c_ulong(0), ctypes.c_ulong(0)) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")
    # The parent may have gone between the fork and the request: then nothing would ever send the signal.
    if os.getppid() != parent:
        os._exit(1)


def start_fork(arguments):
    """Forks a service with `arguments`; its process id. Only the parent returns."""
    parent = os.getpid()
    pid = os.fork()
    if pid != 0:
        return pid
    status = 1
    try:
        end_with_parent(parent)
        null = os.open(os.devnull, os.O_RDWR)
        os.dup2(null, 0)
        os.dup2(null, 1)
        os.close(null)
        os.setpgid(0, 0)
        main(list(arguments) + ["--parent", str(parent)])
        status = 0
    except SystemExit as end:
        status = end.code if isinstance(end.code, int) else 2
    except BaseException:
        traceback.print_exc()
    finally:
        sys.stderr.flush()
        # Never back into the loop below, nor through the exit handlers this process inherited.
        os._exit(status)


def serve_forks():
    services = set()
    answers = sys.stdout

    def answer(text):
        answers.write(text + "\n")
        answers.flush()

    try:
        for line in sys.stdin:
            try:
                request = json.loads(line)
            except ValueError:
                answer("bad request")
                continue
            if "start" in request:
                pid = start_fork(request["start"])
                services.add(pid)
                answer(str(pid))
                continue
            pid = request.get("poll", request.get("stop"))
            # Only a service of this process not reaped yet: its number can have passed to no other process.
            if pid not in services:
                answer("unknown")
                continue
            if "stop" in request:
                os.kill(pid, signal.SIGTERM)
            done, _ = os.waitpid(pid, os.WNOHANG if "poll" in request else 0)
            if done == 0:
                answer("running")
            else:
                services.discard(pid)
                answer("ended")
    except OSError:
        # The test's end of the channel is gone mid-answer: as at its end.
        pass
    for pid in services:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    for pid in services:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass


if __name__ == "__main__":
    if sys.argv[1:] == ["--forks"]:
        serve_forks()
    else:
        main()
