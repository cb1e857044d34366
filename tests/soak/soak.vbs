' The soak of the 32-bit COM server under a script caller: one TarvikWS
' object makes CALLS calls against the simulator (its WSDL URL the first
' argument, CALLS the second), checking every answer. It prints "CALLS n"
' every EVERY calls (the third argument), so that the harness samples the
' process at known points, and "ALL CHECKS PASSED" last when every call gave
' what it should.
Option Explicit

Dim url, calls, every, ws, failures, firstProblem, i, trk, echo, answer, expected
url = WScript.Arguments(0)
calls = CLng(WScript.Arguments(1))
every = CLng(WScript.Arguments(2))
failures = 0
firstProblem = ""

Sub Problem(what)
    failures = failures + 1
    If firstProblem = "" Then firstProblem = what
End Sub

Set ws = CreateObject("TarvikWebServices.TarvikWS")
ws.Init url, "rpcrouter"
ws.SetReintentos 1
ws.SetSleepReintentos 0
If Not ws.Authenticate("soak", "soak-test-pass", "S1") Then
    WScript.Echo "FAIL: the login was refused"
    WScript.Quit 1
End If
For i = 1 To 3
    ws.SendMessage "S1", "SOAK", "soak message body " & Chr(241), "TXT"
Next
If ws.GetPendingMessagesStringDate("20000101000000") < 3 Then
    WScript.Echo "FAIL: the messages are not pending"
    WScript.Quit 1
End If
trk = ws.ListPendingTrkIdItem(1)
echo = "ECHO " & String(1000, "x") & " " & Chr(241) & Chr(128)

On Error Resume Next
For i = 1 To calls
    Select Case i Mod 5
        Case 0
            answer = ws.GetPendingMessagesStringDate("20000101000000")
            If Err.Number = 0 Then
                If answer <> ws.ListPendingCount Or Len(ws.LastSyncString) <> 14 Then Problem "the pending list at call " & i
            End If
        Case 1
            answer = ws.GetMessage(trk)
            expected = "soak message body " & Chr(241)
            If Err.Number = 0 And answer <> expected Then Problem "GetMessage at call " & i
        Case 2
            answer = ws.GetEscala("ESVLC11001")
            expected = "Escala ESVLC11001" & Chr(10) & "Buque: SOAK DEL MAR"
            If Err.Number = 0 And answer <> expected Then Problem "GetEscala at call " & i
        Case 3
            answer = ws.GetGenericWS("ECHO", echo, "", "")
            If Err.Number = 0 And answer <> echo Then Problem "GenericWS ECHO at call " & i
        Case 4
            answer = ws.GetImportManifest("ESVLC11001")
            If Err.Number = 0 And answer <> "Manifiesto de importacion ESVLC11001" Then Problem "GetImportManifest at call " & i
    End Select
    If Err.Number <> 0 Then
        Problem "call " & i & " failed: " & Err.Number & " " & Err.Description
        Err.Clear
    End If
    If i Mod every = 0 Then WScript.Echo "CALLS " & i
Next
On Error GoTo 0

WScript.Echo "soak: " & calls & " calls, " & failures & " wrong or failed"
If failures > 0 Then
    WScript.Echo "FAIL: " & firstProblem
Else
    WScript.Echo "ALL CHECKS PASSED"
End If
