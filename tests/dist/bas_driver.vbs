' The functions of samples/TarvikWS.bas, called as a VBA program calls them,
' against the simulator whose WSDL URL is the first argument; the second is
' the folder TarvikFetchPending writes to. bas_to_vbs.py puts the module's
' code before this. Prints "ALL CHECKS PASSED" last when every check held.
' calls: TarvikConnect TarvikSend TarvikFetchPending TarvikErrorText

Dim failures, url, folder
failures = 0
url = WScript.Arguments(0)
folder = WScript.Arguments(1)

Sub Check(ok, what)
    If Not ok Then
        WScript.Echo "FAIL: " & what
        failures = failures + 1
    End If
End Sub

' A refused login: the platform's error 1 reaches the caller, and
' TarvikErrorText reads it.
Dim ws, refused
On Error Resume Next
Set ws = TarvikConnect(url, "ana", "not-the-password", "A12345674")
refused = TarvikErrorText()
Check Err.Number = 1, "a refused login raises error 1, not " & Err.Number
Err.Clear
On Error GoTo 0
Check refused = "Error 1 (10|Invalid user or password): 10|Invalid user or password", _
    "TarvikErrorText of a refused login: " & refused

Set ws = TarvikConnect(url, "ana", "ana-sim-1", "A12345674")
Check Len(ws.getTokenSeguridad) > 0, "TarvikConnect logs in"

Dim number, body
body = "Desde el m" & Chr(243) & "dulo: 3 contenedores"
number = TarvikSend(ws, "A12345674", "IFTSTA", body)
Check number > 0, "TarvikSend returns the message number"

Dim since, lastSync, count, fso, path, stream, text
since = DateAdd("d", -7, Now)
count = TarvikFetchPending(ws, since, folder, lastSync)
Check count >= 1, "TarvikFetchPending fetched the message sent"
Check VarType(lastSync) = vbDate, "LASTSYNC is a date"
Check lastSync = ws.LastSyncDate, "LASTSYNC is the platform's time of the list"
Set fso = CreateObject("Scripting.FileSystemObject")
path = fso.BuildPath(folder, number & "_1.txt")
Check fso.FileExists(path), "the message is saved as " & path
If fso.FileExists(path) Then
    Set stream = fso.OpenTextFile(path)
    text = stream.ReadAll
    stream.Close
    Check text = body, "the saved message is the body sent: [" & text & "]"
End If

' Fetched messages are no longer pending: the next round from LASTSYNC on
' saves nothing.
Check TarvikFetchPending(ws, lastSync, folder, lastSync) = 0, "nothing pending after the fetch"

If failures = 0 Then
    WScript.Echo "ALL CHECKS PASSED"
Else
    WScript.Echo failures & " CHECKS FAILED"
End If
