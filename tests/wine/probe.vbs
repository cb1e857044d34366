' Creates both classes by ProgID. Argument "registered": both must work;
' "unregistered": both must fail with 429 (ActiveX component can't create
' object). Prints "ALL CHECKS PASSED" last when that held.
Option Explicit
Dim expect, failures, ws, u, n
expect = WScript.Arguments(0)
failures = 0
On Error Resume Next
Set ws = CreateObject("TarvikWebServices.TarvikWS")
n = Err.Number
Err.Clear
If expect = "registered" Then
    If n <> 0 Then
        WScript.Echo "FAIL: TarvikWS not created: " & n
        failures = failures + 1
    ElseIf ws.GetTrkId("12_1.A.B.C") <> "12_1" Then
        WScript.Echo "FAIL: TarvikWS does not answer"
        failures = failures + 1
    End If
ElseIf n <> 429 Then
    WScript.Echo "FAIL: TarvikWS creation gave " & n & ", expected 429"
    failures = failures + 1
End If
Set u = CreateObject("TarvikWebServices.Util")
n = Err.Number
Err.Clear
If expect = "registered" Then
    If n <> 0 Then
        WScript.Echo "FAIL: Util not created: " & n
        failures = failures + 1
    ElseIf u.Encode64("abc") <> "YWJj" Then
        WScript.Echo "FAIL: Util does not answer"
        failures = failures + 1
    End If
ElseIf n <> 429 Then
    WScript.Echo "FAIL: Util creation gave " & n & ", expected 429"
    failures = failures + 1
End If
If failures = 0 Then WScript.Echo "ALL CHECKS PASSED"
