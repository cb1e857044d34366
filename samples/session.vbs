' session.vbs: a whole session with the platform through TarvikWS.dll.
'
'   cscript //nologo session.vbs WSDL USER COMPANY [RECIPIENT [PORTCALL]]
'
' WSDL is the platform's service description (a URL or a file), USER and
' COMPANY the login (COMPANY is the company's identifier), RECIPIENT the
' company the test message goes to (COMPANY itself when left out), PORTCALL a
' port call to look up. The password is read from the TARVIK_PASSWORD
' environment variable, or asked for.
'
' On 64-bit Windows the default cscript uses the 64-bit registration;
' %SystemRoot%\SysWOW64\cscript.exe uses the 32-bit one.
Option Explicit

Dim args, wsdl, user, company, recipient, portCall, password
Set args = WScript.Arguments
If args.Count < 3 Then
    WScript.Echo "usage: cscript //nologo session.vbs WSDL USER COMPANY [RECIPIENT [PORTCALL]]"
    WScript.Quit 2
End If
wsdl = args(0)
user = args(1)
company = args(2)
recipient = company
If args.Count > 3 Then recipient = args(3)
portCall = ""
If args.Count > 4 Then portCall = args(4)

password = CreateObject("WScript.Shell").Environment("PROCESS")("TARVIK_PASSWORD")
If password = "" Then password = InputBox("Password of " & user, "TarvikWS")

Dim ws, u
Set ws = CreateObject("TarvikWebServices.TarvikWS")
Set u = CreateObject("TarvikWebServices.Util")

' Init reads the service description and sets the defaults: 10 attempts per
' call, 3 seconds between attempts, 120 seconds of time-out.
ws.Init wsdl, "rpcrouter"
ws.SetReintentos 3
ws.SetSleepReintentos 2
ws.SetTimeout 60

' Every failure is an error: number 1 is the platform's refusal, with its
' whole reply in Source and Description; negative numbers come from the
' connection (no reply, time-out, a SOAP fault).
Dim loggedIn
On Error Resume Next
loggedIn = ws.Authenticate(user, password, company)
If Err.Number <> 0 Then
    WScript.Echo "Login refused (" & Err.Number & "): " & Err.Description
    WScript.Quit 1
End If
On Error GoTo 0
password = ""
If Not loggedIn Then
    WScript.Echo "No reply from the platform"
    WScript.Quit 1
End If
WScript.Echo "Logged in as " & user & " for " & company

' A message: its body is any text of the system's code page.
Dim body, number
body = "Llegada prevista del buque: " & u.DateToString(Now) & ", muelle " & Chr(209) & "and" & Chr(250)
number = ws.SendMessage(recipient, "IFTMIN", body, "TXT")
WScript.Echo "Sent to " & recipient & " as message " & number

' The messages waiting since a week ago, each fetched. Keep LastSyncString
' for the next call: it is the platform's time of this list.
Dim count, i, trk, text
count = ws.GetPendingMessagesStringDate(u.DateToString(DateAdd("d", -7, Now)))
WScript.Echo count & " message(s) waiting; platform time " & ws.LastSyncString
For i = 1 To count
    trk = ws.ListPendingTrkIdItem(i)
    text = ws.GetMessage(trk)
    WScript.Echo "  " & ws.ListPendingFullItem(i) & " (" & Len(text) & " characters): " & text
Next

' A position beyond the list is error 2.
On Error Resume Next
text = ws.ListPendingFullItem(count + 1)
If Err.Number = 2 Then WScript.Echo "No entry " & (count + 1) & ": " & Err.Source
Err.Clear
On Error GoTo 0

' A port call, and the platform's clock through the generic operation.
If portCall <> "" Then
    On Error Resume Next
    text = ws.GetEscala(portCall)
    If Err.Number = 0 Then
        WScript.Echo "Port call " & portCall & ":"
        WScript.Echo text
    Else
        WScript.Echo "Port call " & portCall & " refused: " & Err.Description
    End If
    Err.Clear
    On Error GoTo 0
End If
WScript.Echo "Platform clock: " & ws.GetGenericWS("HORA", "", "", "")

WScript.Echo "Session done."
