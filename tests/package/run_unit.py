#!/usr/bin/python3
"""Runs a systemd service unit's commands the way systemd would, where no
systemd runs (a test root): the settings of EnvironmentFile=, the runtime
directory, ExecStartPre= (with "+": as root, else as User=) and ExecStart=
as User= and Group=, with systemd's expansion of "%t", "${VAR}" (one word)
and "$VAR" (split at blanks). The main process's first line of standard
output is passed on; SIGTERM (what `systemctl stop` sends, KillSignal=) is
passed to it, and the runner ends with its exit status, after removing the
runtime directory as systemd does. The sandboxing options are not applied:
`systemd-analyze verify` checks them.

usage: run_unit.py UNIT-FILE
"""
import os
import pwd
import grp
import re
import shlex
import signal
import subprocess
import sys


def service_section(path):
    settings = []
    section = None
    with open(path) as f:
        text = f.read().replace("\\\n", " ")
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
        elif section == "Service" and "=" in line:
            key, value = line.split("=", 1)
            settings.append((key.strip(), value.strip()))
    return settings


def environment_file(path):
    env = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;" or "=" not in line:
                continue
            key, value = line.split("=", 1)
            value = value.strip()
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
                value = value[1:-1]
            env[key.strip()] = value
    return env


def expand(command, env):
    """The words of a command line, as systemd makes them."""
    words = []
    for word in shlex.split(command.replace("%t", "/run").replace("%%", "%")):
        whole = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if whole:
            words.extend(env.get(whole.group(1), "").split())
            continue
        word = re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: env.get(m.group(1), ""), word)
        words.append(word.replace("$$", "$"))
    return words


def main():
    settings = service_section(sys.argv[1])
    one = dict(settings)
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
    if "EnvironmentFile" in one:
        env.update(environment_file(one["EnvironmentFile"].lstrip("-")))
    user = pwd.getpwnam(one["User"])
    group = grp.getgrnam(one.get("Group", one["User"]))
    env.update(USER=user.pw_name, LOGNAME=user.pw_name, HOME=user.pw_dir)

    def as_user():
        os.setgroups([])
        os.setgid(group.gr_gid)
        os.setuid(user.pw_uid)
        os.umask(int(one.get("UMask", "0022"), 8))

    runtime = None
    if "RuntimeDirectory" in one:
        runtime = "/run/" + one["RuntimeDirectory"]
        os.makedirs(runtime, exist_ok=True)
        os.chown(runtime, user.pw_uid, group.gr_gid)
        os.chmod(runtime, int(one.get("RuntimeDirectoryMode", "0755"), 8))
    workdir = one.get("WorkingDirectory", "/")

    for key, value in settings:
        if key != "ExecStartPre":
            continue
        privileged = value.startswith("+")
        words = expand(value.lstrip("+-"), env)
        print("ExecStartPre: " + shlex.join(words), file=sys.stderr)
        status = subprocess.call(words, env=env, cwd=workdir, preexec_fn=None if privileged else as_user)
        if status != 0 and not value.startswith("-"):
            print(f"run_unit: ExecStartPre ended with status {status}", file=sys.stderr)
            sys.exit(1)

    words = expand(one["ExecStart"], env)
    print("ExecStart: " + shlex.join(words), file=sys.stderr)
    main_process = subprocess.Popen(words, env=env, cwd=workdir, preexec_fn=as_user, stdout=subprocess.PIPE, text=True)
    stop_signal = getattr(signal, one.get("KillSignal", "SIGTERM"))
    signal.signal(signal.SIGTERM, lambda *_: main_process.send_signal(stop_signal))
    sys.stdout.write(main_process.stdout.readline())
    sys.stdout.flush()
    status = main_process.wait()
    if runtime:
        subprocess.call(["rm", "-rf", runtime])
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
