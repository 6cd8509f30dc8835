"""Orca as a user runs it, with a speech server that says nothing: Orca writes each
line it speaks into its debug log before handing it on, so the log is what a user
hears. No speech-dispatcher, sound or braille is started or sought; nothing of a
screen reader already running for the user (Orca refuses to start beside one) is
looked at or touched.

    orca_without_speech.py LOG [ORCA OPTIONS...]   run with the Python /usr/bin/orca names
Also the speech factory module that Orca loads by this file's name."""

import importlib.machinery
import importlib.util
import os
import sys

from orca import speechserver


class SpeechServer(speechserver.SpeechServer):
    @staticmethod
    def getFactoryName():
        return "silent"

    @staticmethod
    def getSpeechServers():
        return [SpeechServer()]

    @staticmethod
    def getSpeechServer(info=None):
        return SpeechServer()

    def getInfo(self):
        return ["silent", "silent"]

    def getVoiceFamilies(self):
        return []


def main():
    log, options = sys.argv[1], sys.argv[2:]
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from orca import debug, settings
    module = os.path.splitext(os.path.basename(__file__))[0]
    settings.speechServerFactory = module
    settings.speechFactoryModules = [module]
    settings.enableSound = False
    settings.enableBraille = False
    # As --debug-file sets it up, but written a line at a time: the log is read while
    # Orca runs.
    debug.debugLevel = debug.LEVEL_ALL
    debug.eventDebugLevel = debug.LEVEL_OFF
    debug.debugFile = open(log, "w", buffering=1)
    loader = importlib.machinery.SourceFileLoader("orca_command", "/usr/bin/orca")
    command = importlib.util.module_from_spec(importlib.util.spec_from_loader("orca_command", loader))
    loader.exec_module(command)
    # It would look for other Orcas by process name (pgrep -x orca) and take that name.
    command.otherOrcas = lambda: []
    command.setProcessName = lambda name: True
    sys.argv = ["orca", *options]
    return command.main()


if __name__ == "__main__":
    sys.exit(main())
