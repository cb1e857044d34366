' Calls through TarvikWS.dll with its trace switched on, for trace_check.py
' to read the trace after. Arguments: the simulator's WSDL URL, and how the
' trace is switched on: "env" (TARVIK_TRACE set by the caller of cscript) or
' "registry FILE" (this script writes HKCU\Software\TarvikWS\Trace while it
' runs, between two objects: only the second one is traced). Prints the
' session token and "ALL CHECKS PASSED" last when every check held.
Option Explicit

Dim failures
failures = 0

Sub Check(ok, what)
    If Not ok Then
        WScript.Echo "FAIL: " & what
        failures = failures + 1
    End If
End Sub

Dim url, mode, sh, before, ws, s, ok, doc
url = WScript.Arguments(0)
mode = WScript.Arguments(1)
Set sh = CreateObject("WScript.Shell")

If mode = "registry" Then
    ' An object made before the switch is not traced, nor are its calls.
    Set before = CreateObject("TarvikWebServices.TarvikWS")
    before.Init url, "rpcrouter"
    sh.RegWrite "HKCU\Software\TarvikWS\Trace", WScript.Arguments(2), "REG_SZ"
    sh.RegWrite "HKCU\Software\TarvikWS\TraceLevel", "envelopes", "REG_SZ"
End If

Set ws = CreateObject("TarvikWebServices.TarvikWS")
Set s = ws.soap
' HTTP credentials of the service: their password never shows.
s.ConnectorProperty("AuthUser") = "httpuser"
s.ConnectorProperty("AuthPassword") = "http-Secret-77"
ws.Init url, "rpcrouter"
ws.SetReintentos 2
ws.SetSleepReintentos 0

On Error Resume Next
ok = ws.Authenticate("ana", "not-the-password", "A12345674")
Check Err.Number = 1, "a rejected login fails with error 1 (" & Err.Number & ")"
Err.Clear
On Error GoTo 0
Check ws.Authenticate("ana", "ana-sim-1", "A12345674") = True, "ana logs in"
doc = ws.GetEscala("ESVLC26002")
Check Len(doc) > 0, "the port call"
On Error Resume Next
doc = ws.GetMessage("999_1")
Check Err.Number = 1, "an unknown message fails with error 1 (" & Err.Number & ")"
Err.Clear
On Error GoTo 0
If mode = "registry" Then before.Init url, "rpcrouter"
WScript.Echo "TOKEN " & ws.getTokenSeguridad
Set ws = Nothing
Set before = Nothing

If failures = 0 Then
    WScript.Echo "ALL CHECKS PASSED"
Else
    WScript.Echo failures & " checks failed"
End If
