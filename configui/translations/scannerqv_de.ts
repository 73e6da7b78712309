<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>NHScannerQTModuleConfigPanel</name>
    <message>
        <source>Firmware version:</source>
        <translation>Firmware-Version:</translation>
    </message>
    <message>
        <source>Serial number:</source>
        <translation>Seriennummer:</translation>
    </message>
    <message>
        <source>LLD version:</source>
        <translation>LLD-Version:</translation>
    </message>
    <message>
        <source>Driver version:</source>
        <translation>Treiberversion:</translation>
    </message>
    <message>
        <source>First scan on:</source>
        <translation>Erster Scan am:</translation>
    </message>
    <message>
        <source>Power settings</source>
        <translation>Energieeinstellungen</translation>
    </message>
    <message>
        <source>&amp;Sleep mode:</source>
        <translation>&amp;Ruhemodus:</translation>
    </message>
    <message>
        <source> minute(s)</source>
        <translation> Minute(n)</translation>
    </message>
    <message>
        <source>&amp;Power off:</source>
        <translation>&amp;Ausschalten:</translation>
    </message>
    <message>
        <source>Turn lamp on</source>
        <translation>Lampe einschalten</translation>
    </message>
    <message>
        <source>Turn lamp off</source>
        <translation>Lampe ausschalten</translation>
    </message>
    <message>
        <source>Reset device</source>
        <translation>Gerät zurücksetzen</translation>
    </message>
    <message>
        <source>Pad scan:</source>
        <translation>Pad-Scans:</translation>
    </message>
    <message>
        <source>Roller scan:</source>
        <translation>Rollen-Scans:</translation>
    </message>
    <message>
        <source>Total number of pages scanned:</source>
        <translation>Gescannte Seiten insgesamt:</translation>
    </message>
    <message>
        <source>From flatbed:</source>
        <translation>Vom Flachbett:</translation>
    </message>
    <message>
        <source>From ADF (simplex):</source>
        <translation>Aus dem Einzug (einseitig):</translation>
    </message>
    <message>
        <source>From ADF (duplex):</source>
        <translation>Aus dem Einzug (beidseitig):</translation>
    </message>
    <message>
        <source>Multifeed:</source>
        <translation>Mehrfacheinzug:</translation>
    </message>
    <message>
        <source>Jam:</source>
        <translation>Papierstau:</translation>
    </message>
    <message>
        <source>Check for &amp;firmware update</source>
        <translation>Auf &amp;Firmware-Aktualisierung prüfen</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Aktualisieren</translation>
    </message>
</context>
<context>
    <name>NHScannerQTModule</name>
    <message>
        <source>Error Occurred</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>No connection with device</source>
        <translation>Keine Verbindung zum Gerät</translation>
    </message>
    <message>
        <source>The scanner is in use by another application.</source>
        <translation>Der Scanner wird von einer anderen Anwendung verwendet.</translation>
    </message>
    <message>
        <source>Never</source>
        <translation>Nie</translation>
    </message>
    <message>
        <source>Not available</source>
        <translation>Nicht verfügbar</translation>
    </message>
    <message>
        <source>Set scanner to low power now</source>
        <translation>Scanner jetzt in den Energiesparmodus versetzen</translation>
    </message>
    <message>
        <source>Wake scanner from low power now</source>
        <translation>Scanner jetzt aus dem Energiesparmodus wecken</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it goes into sleep mode</source>
        <translation>Minuten, die der Scanner wartet, bevor er in den Ruhemodus geht</translation>
    </message>
    <message>
        <source>Save any changes in the sleep mode field</source>
        <translation>Änderungen am Ruhemodus speichern</translation>
    </message>
    <message>
        <source>Reset to the default sleep mode timeout</source>
        <translation>Ruhemodus auf die Vorgabe zurücksetzen</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it turns itself off</source>
        <translation>Minuten, die der Scanner wartet, bevor er sich ausschaltet</translation>
    </message>
    <message>
        <source>Save any changes in the power off field</source>
        <translation>Änderungen an der Ausschaltzeit speichern</translation>
    </message>
    <message>
        <source>Reset to the default power off timeout</source>
        <translation>Ausschaltzeit auf die Vorgabe zurücksetzen</translation>
    </message>
    <message>
        <source>This value cannot be adjusted</source>
        <translation>Dieser Wert lässt sich nicht einstellen</translation>
    </message>
    <message>
        <source>This value cannot be set</source>
        <translation>Dieser Wert lässt sich nicht setzen</translation>
    </message>
    <message>
        <source>This value cannot be reset</source>
        <translation>Dieser Wert lässt sich nicht zurücksetzen</translation>
    </message>
    <message>
        <source>If the scanner's firmware version is out of date, click this button to update the scanner</source>
        <translation>Ist die Firmware des Scanners veraltet, aktualisiert diese Schaltfläche sie</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the pad has been replaced</source>
        <translation>Zähler nach dem Tausch des Pads auf 0 setzen</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the rollers have been replaced</source>
        <translation>Zähler nach dem Tausch der Rollen auf 0 setzen</translation>
    </message>
    <message>
        <source>Reset the scan count to zero</source>
        <translation>Zähler auf null setzen</translation>
    </message>
    <message>
        <source>You need administrative privileges to reset this counter</source>
        <translation>Zum Zurücksetzen dieses Zählers sind Administratorrechte nötig</translation>
    </message>
    <message>
        <source>You need administrative privileges to update scanner firmware</source>
        <translation>Zum Aktualisieren der Firmware sind Administratorrechte nötig</translation>
    </message>
</context>
</TS>
