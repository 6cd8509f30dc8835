<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>PriorityClass</name>
    <message>
        <source>idle</source>
        <translation>Leerlauf</translation>
    </message>
    <message>
        <source>normal</source>
        <translation>normal</translation>
    </message>
    <message>
        <source>high</source>
        <translation>hoch</translation>
    </message>
    <message>
        <source>real-time</source>
        <translation>Echtzeit</translation>
    </message>
    <message>
        <source>inherited</source>
        <translation>geerbt</translation>
    </message>
</context>
<context>
    <name>StartActivation</name>
    <message>
        <source>Starting %1</source>
        <translation>%1 wird gestartet</translation>
    </message>
</context>
<context>
    <name>StartNote</name>
    <message>
        <source>no such file; the search path is not used</source>
        <translation>keine solche Datei; der Suchpfad wird nicht verwendet</translation>
    </message>
    <message>
        <source>no such file in %1; the search path is not used</source>
        <translation>keine solche Datei in %1; der Suchpfad wird nicht verwendet</translation>
    </message>
    <message>
        <source>not found on the search path</source>
        <translation>im Suchpfad nicht gefunden</translation>
    </message>
    <message>
        <source>a symbolic link to nothing; no such file</source>
        <translation>eine symbolische Verknüpfung ins Leere; keine solche Datei</translation>
    </message>
    <message>
        <source>is a folder</source>
        <translation>ist ein Ordner</translation>
    </message>
    <message>
        <source>the symbolic links on the way form a loop</source>
        <translation>die symbolischen Verknüpfungen auf dem Weg bilden eine Schleife</translation>
    </message>
    <message>
        <source>a folder on the way may not be searched</source>
        <translation>ein Ordner auf dem Weg darf nicht durchsucht werden</translation>
    </message>
    <message>
        <source>the folder %1 may not be searched</source>
        <translation>der Ordner %1 darf nicht durchsucht werden</translation>
    </message>
    <message>
        <source>%1: this user may not run the file</source>
        <translation>%1: dieser Benutzer darf die Datei nicht ausführen</translation>
    </message>
    <message>
        <source>interpreter %1: %2 (the &quot;#!&quot; line ends in a carriage return, a Windows line end)</source>
        <translation>Interpreter %1: %2 (die „#!“-Zeile endet mit einem Wagenrücklauf, einem Windows-Zeilenende)</translation>
    </message>
    <message>
        <source>interpreter %1: %2</source>
        <translation>Interpreter %1: %2</translation>
    </message>
    <message>
        <source>%1: the program&apos;s loader is missing</source>
        <translation>%1: der Lader des Programms fehlt</translation>
    </message>
    <message>
        <source>%1: the program&apos;s loader %2 is missing</source>
        <translation>%1: der Lader %2 des Programms fehlt</translation>
    </message>
    <message>
        <source>/proc is not mounted</source>
        <translation>/proc ist nicht eingehängt</translation>
    </message>
    <message>
        <source>the kernel&apos;s limit of one group change per 100 ms kept it waiting for %1 s</source>
        <translation>die Grenze des Kernels von einer Gruppenänderung je 100 ms ließ es %1 s warten</translation>
    </message>
    <message>
        <source>no such file here, and no application has that ID in the applications folders</source>
        <translation>keine solche Datei hier, und keine Anwendung in den Anwendungsordnern hat diese ID</translation>
    </message>
    <message>
        <source>the manager refused it: %1</source>
        <translation>der Manager hat ihn abgelehnt: %1</translation>
    </message>
    <message>
        <source>the manager&apos;s job for it ended %1</source>
        <translation>der Auftrag des Managers dafür endete mit %1</translation>
    </message>
    <message>
        <source>the manager did not move it into %1</source>
        <translation>der Manager hat es nicht nach %1 verschoben</translation>
    </message>
    <message>
        <source>the session bus did not answer within %1 ms</source>
        <translation>der Sitzungsbus hat nicht innerhalb von %1 ms geantwortet</translation>
    </message>
    <message>
        <source>the manager did not make it within %1 ms</source>
        <translation>der Manager hat ihn nicht innerhalb von %1 ms angelegt</translation>
    </message>
    <message>
        <source>the call to the manager failed: %1</source>
        <translation>der Aufruf beim Manager ist fehlgeschlagen: %1</translation>
    </message>
    <message>
        <source>%1; on it: %2</source>
        <translation>%1; im Suchpfad: %2</translation>
    </message>
    <message>
        <source>cannot create a process: %1</source>
        <translation>kann keinen Prozess erzeugen: %1</translation>
    </message>
    <message>
        <source>cannot create a pipe: %1</source>
        <translation>kann keine Pipe erzeugen: %1</translation>
    </message>
    <message>
        <source>its folder cannot be entered: %1</source>
        <translation>sein Ordner kann nicht betreten werden: %1</translation>
    </message>
    <message>
        <source>not started: %1</source>
        <translation>nicht gestartet: %1</translation>
    </message>
    <message>
        <source>%1 moves it out of that scope into one of its own, so its CPU weight %2 does not hold there (its policy, nice and I/O class do)</source>
        <translation>%1 verschiebt es aus diesem Scope in einen eigenen, daher gilt seine CPU-Gewichtung %2 dort nicht (seine Strategie, sein Nice-Wert und seine E/A-Klasse schon)</translation>
    </message>
    <message>
        <source>%1 moves it out of its scope %2 into one of its own, so its CPU weight %3 does not hold there (its policy, nice and I/O class do)</source>
        <translation>%1 verschiebt es aus seinem Scope %2 in einen eigenen, daher gilt seine CPU-Gewichtung %3 dort nicht (seine Strategie, sein Nice-Wert und seine E/A-Klasse schon)</translation>
    </message>
    <message>
        <source>switch not understood (not /I, /N, /H or /R); the program gets no priority class</source>
        <translation>Schalter nicht verstanden (nicht /I, /N, /H oder /R); das Programm erhält keine Prioritätsklasse</translation>
    </message>
    <message>
        <source>no command after --: vlx32 [/I | /N | /H | /R] -- COMMAND [ARGUMENT...]</source>
        <translation>kein Befehl nach --: vlx32 [/I | /N | /H | /R] -- BEFEHL [ARGUMENT...]</translation>
    </message>
    <message>
        <source>started with %1 priority</source>
        <translation>mit Priorität „%1“ gestartet</translation>
    </message>
    <message>
        <source>started with %1 priority at nice %2: no right to %3 priority</source>
        <translation>mit Priorität „%1“ bei Nice %2 gestartet: kein Recht auf Priorität „%3“</translation>
    </message>
    <message>
        <source>started at nice %1 in its scope %2 with CPU weight %3: no right to %4 priority</source>
        <translation>bei Nice %1 in seinem Scope %2 mit CPU-Gewichtung %3 gestartet: kein Recht auf Priorität „%4“</translation>
    </message>
    <message>
        <source>its session group stays at nice 0, not %1: %2</source>
        <translation>seine Sitzungsgruppe bleibt bei Nice 0, nicht %1: %2</translation>
    </message>
    <message>
        <source>in its scope %1 with CPU weight %2 only after it had started: the manager took longer than %3 ms</source>
        <translation>erst nach seinem Start in seinem Scope %1 mit CPU-Gewichtung %2: der Manager brauchte länger als %3 ms</translation>
    </message>
    <message>
        <source>runs without a scope of its own: %1</source>
        <translation>läuft ohne eigenen Scope: %1</translation>
    </message>
    <message>
        <source>Started with %1 priority: no right to %2 priority</source>
        <translation>Mit Priorität „%1“ gestartet: kein Recht auf Priorität „%2“</translation>
    </message>
    <message>
        <source>Started with %1 priority</source>
        <translation>Mit Priorität „%1“ gestartet</translation>
    </message>
    <message>
        <source>Started with %1 priority, in its scope %2</source>
        <translation>Mit Priorität „%1“ gestartet, in seinem Scope %2</translation>
    </message>
    <message>
        <source>Started %1 with %2 priority: no right to %3 priority</source>
        <translation>%1 mit Priorität „%2“ gestartet: kein Recht auf Priorität „%3“</translation>
    </message>
    <message>
        <source>Started %1 with %2 priority</source>
        <translation>%1 mit Priorität „%2“ gestartet</translation>
    </message>
    <message>
        <source>Started %1 with %2 priority, in its scope %3</source>
        <translation>%1 mit Priorität „%2“ gestartet, in seinem Scope %3</translation>
    </message>
    <message>
        <source>no such file</source>
        <translation>keine solche Datei</translation>
    </message>
    <message>
        <source>no such file in %1</source>
        <translation>keine solche Datei in %1</translation>
    </message>
</context>
<context>
    <name>TfrmHelp</name>
    <message>
        <source>Help text</source>
        <translation>Hilfetext</translation>
    </message>
</context>
<context>
    <name>TfrmMain</name>
    <message>
        <source>Programs (files you may run)</source>
        <translation>Programme (Dateien, die Sie ausführen dürfen)</translation>
    </message>
    <message>
        <source>Applications</source>
        <translation>Anwendungen</translation>
    </message>
    <message>
        <source>All files (*)</source>
        <translation>Alle Dateien (*)</translation>
    </message>
    <message>
        <source>Starts the program with the idle CPU and I/O class: it runs only when nothing else wants the processor or the disk</source>
        <translation>Startet das Programm mit der CPU- und E/A-Klasse Leerlauf: es läuft nur, wenn nichts anderes den Prozessor oder die Festplatte braucht</translation>
    </message>
    <message>
        <source>Starts the program with the normal CPU and I/O class: it shares the processor evenly with other programs</source>
        <translation>Startet das Programm mit der normalen CPU- und E/A-Klasse: es teilt sich den Prozessor gleichmäßig mit anderen Programmen</translation>
    </message>
    <message>
        <source>Starts the program at nice -10 with the highest best-effort I/O level: it gets the processor before normal programs; without the right to raise priority, as high as the system allows</source>
        <translation>Startet das Programm bei Nice -10 mit der höchsten Best-Effort-E/A-Stufe: es bekommt den Prozessor vor normalen Programmen; ohne das Recht, die Priorität zu erhöhen, so hoch, wie das System erlaubt</translation>
    </message>
    <message>
        <source>Starts the program with the round-robin real-time class: it takes the processor from every normal program; without the right to raise priority, the nearest class the system allows</source>
        <translation>Startet das Programm mit der Round-Robin-Echtzeitklasse: es nimmt jedem normalen Programm den Prozessor; ohne das Recht, die Priorität zu erhöhen, die nächste Klasse, die das System erlaubt</translation>
    </message>
    <message>
        <source>There is no absolute home folder (HOME) to keep the file in.</source>
        <translation>Es gibt keinen absoluten persönlichen Ordner (HOME), in dem die Datei liegen könnte.</translation>
    </message>
    <message>
        <source>another program kept the file locked for %1 s</source>
        <translation>ein anderes Programm hielt die Datei %1 s lang gesperrt</translation>
    </message>
    <message>
        <source>a folder or link on the way belongs to another user</source>
        <translation>ein Ordner oder eine Verknüpfung auf dem Weg gehört einem anderen Benutzer</translation>
    </message>
    <message>
        <source>not a regular file</source>
        <translation>keine reguläre Datei</translation>
    </message>
</context>
<context>
    <name>TitleBar</name>
    <message>
        <source>Minimize</source>
        <translation>Minimieren</translation>
    </message>
    <message>
        <source>Maximize</source>
        <translation>Maximieren</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Restore</source>
        <translation>Wiederherstellen</translation>
    </message>
</context>
</TS>
