' A whole session through TarvikWebServices.TarvikWS and .Util, as a VBScript
' caller drives it, against the platform simulator whose WSDL URL is the first
' argument. Prints "ALL CHECKS PASSED" last when every check held.
Option Explicit

Dim failures
failures = 0

Sub Check(ok, what)
    If Not ok Then
        WScript.Echo "FAIL: " & what
        failures = failures + 1
    End If
End Sub

' Runs after an On Error Resume Next statement: the error the last call raised.
Sub CheckError(number, source, description, what)
    If Err.Number <> number Then
        WScript.Echo "FAIL: " & what & ": Err.Number " & Err.Number & ", expected " & number
        failures = failures + 1
    End If
    If Not IsNull(source) Then
        If Err.Source <> source Then
            WScript.Echo "FAIL: " & what & ": Err.Source [" & Err.Source & "], expected [" & source & "]"
            failures = failures + 1
        End If
    End If
    If Not IsNull(description) Then
        If Err.Description <> description Then
            WScript.Echo "FAIL: " & what & ": Err.Description [" & Err.Description & "], expected [" & description & "]"
            failures = failures + 1
        End If
    End If
    Err.Clear
End Sub

' A SOAP client object of the caller's own: TarvikWS drives it by name.
Class FakeSoap
    Public Calls
    Public Props
    Private Sub Class_Initialize()
        Calls = ""
        Props = ""
    End Sub
    Public Function MSSoapInit(wsdl, service, portName, wsml)
        Calls = Calls & "init:" & wsdl & "|" & service & "|" & portName & "|" & wsml & ";"
    End Function
    Public Property Let ConnectorProperty(name, value)
        Props = Props & name & "=" & value & ";"
    End Property
    Public Property Get ConnectorProperty(name)
        ConnectorProperty = ""
    End Property
    Public Function GenericWS(token, esnif, fn, params, fields, records)
        Calls = Calls & "generic:" & fn & "|" & params & ";"
        GenericWS = "00|fake " & params
    End Function
End Class

Dim url, port, ws, bws, u
url = WScript.Arguments(0)
port = "rpcrouter"

Set ws = CreateObject("TarvikWebServices.TarvikWS")
Set u = CreateObject("TarvikWebServices.Util")

' A new object makes no remote call: Authenticate answers False.
Dim user, pass, company
user = "ana"
pass = "ana-sim-1"
company = "A12345674"
Check ws.Authenticate(user, pass, company) = False, "Authenticate before Init"
Check ws.getTokenSeguridad = "", "token before any login"

' Arguments go without parentheses and come back unchanged.
ws.Init url, port
Check url = WScript.Arguments(0), "Init left the URL variable alone"
Check port = "rpcrouter", "Init left the port variable alone"
ws.SetReintentos 1
ws.SetSleepReintentos 0

' A rejected login: error 1, the whole reply as source and description.
Dim wrong, ok
wrong = "not-the-password"
On Error Resume Next
ok = ws.Authenticate(user, wrong, company)
CheckError 1, "10|Invalid user or password", "10|Invalid user or password", "rejected login"
On Error GoTo 0
Check wrong = "not-the-password", "the password variable is unchanged"

Check ws.Authenticate(user, pass, company) = True, "ana logs in"
Check Len(ws.getTokenSeguridad) = 48, "a 48-digit token"
Check pass = "ana-sim-1", "the password variable is unchanged after a login"

' Send a message to B87654321.
Dim body, msgNumber, recipient, kind, msgFormat
body = "Buques en puerto: " & Chr(241) & "and" & Chr(250) & ", acci" & Chr(243) & "n, 100 " & Chr(128)
Dim bodyCopy
bodyCopy = body
recipient = "B87654321"
kind = "IFTMIN"
msgFormat = "EDI"
msgNumber = ws.SendMessage(recipient, kind, body, msgFormat)
Check msgNumber > 0, "SendMessage returns the message number"
Check VarType(msgNumber) = vbLong, "SendMessage returns a Long"
Check body = bodyCopy, "the body variable is unchanged"

' The recipient lists and fetches it.
Set bws = CreateObject("TarvikWebServices.TarvikWS")
bws.Init url, ""
bws.SetReintentos 1
Check bws.Authenticate("bruno", "bruno-sim-2", "B87654321"), "bruno logs in"
Dim since, count, i, found, trk
since = "20000101000000"
count = bws.GetPendingMessagesStringDate(since)
Check count >= 1, "at least one pending message"
Check count = bws.ListPendingCount, "ListPendingCount agrees"
Check Len(bws.LastSyncString) = 14, "the last synchronisation as a date text"
Check VarType(bws.LastSyncDate) = vbDate, "LastSyncDate is a date"
Check bws.LastSyncString = u.DateToString(bws.LastSyncDate), "LastSyncDate and LastSyncString agree"
found = 0
For i = 1 To count
    If bws.ListPendingTrkIdItem(i) = msgNumber & "_1" Then found = i
Next
Check found > 0, "the sent message is in the pending list"
If found > 0 Then
    Check bws.ListPendingFullItem(found) = msgNumber & "_1.IFTMIN.EDI.A12345674", "the full pending entry"
    trk = bws.ListPendingTrkIdItem(found)
    Check bws.GetTrkId(bws.ListPendingFullItem(found)) = trk, "GetTrkId of the full entry"
    Check bws.GetMessage(trk) = body, "GetMessage returns the body"
    Check bws.GetMessageByLong(msgNumber) = body, "GetMessageByLong returns the body"
End If

' The date form of the pending call, with a date variable.
Dim from
from = u.StrToDate("20000101000000")
Check bws.GetPendingMessages(from) >= 0, "GetPendingMessages with a date"
Check VarType(from) = vbDate, "the date variable is unchanged"

' Positions beyond the end: error 2, its source, no description.
Dim beyond
beyond = bws.ListPendingCount + 1
On Error Resume Next
Dim item
item = bws.ListPendingFullItem(beyond)
CheckError 2, "Item fuera de rango", "", "ListPendingFullItem beyond the end"
item = bws.ListPendingTrkIdItem(0)
CheckError 9, "TarvikWebServices.TarvikWS", "Subscript out of range", "ListPendingTrkIdItem at 0"
On Error GoTo 0

' A position given as text is converted, and the variable keeps its type.
Dim textPos
textPos = "1"
If bws.ListPendingCount > 0 Then
    Check bws.ListPendingFullItem(textPos) = bws.ListPendingFullItem(1), "a position as text"
    Check VarType(textPos) = vbString, "the text position is still text"
End If

' Document queries and the generic call.
Dim doc
doc = ws.GetEntregueseAdmitase("E", "A12345674", "2026000123", "MSKU1234565")
Check InStr(doc, "2026000123") > 0, "the delivery order"
Check Len(ws.GetImportManifest("ESVLC26001")) > 0, "the import manifest"
Check Len(ws.GetEscala("ESVLC26002")) > 0, "the port call"
Check ws.GetGenericWS("ECHO", "uno;dos", "", "") = "uno;dos", "the generic call"
On Error Resume Next
doc = ws.GetEscala("NOWHERE")
CheckError 1, "42|Unknown port call", "42|Unknown port call", "an unknown port call"
On Error GoTo 0

' The SOAP client object.
Dim s1, s2
Set s1 = ws.soap
Set s2 = ws.GetSOAP
Check s1 Is s2, "soap and GetSOAP give the same object"
Check s1.ConnectorProperty("Timeout") = 120000, "Init set the time-out"
ws.SetTimeout 60
Check s1.ConnectorProperty("Timeout") = 60000, "SetTimeout sets milliseconds"
Check s1.ConnectorProperty("ConnectTimeout") = 60000, "SetTimeout sets the connect time-out too"
Check s1.GenericWS(ws.getTokenSeguridad, company, "ECHO", "directo", "", "") = "00|directo", _
    "an operation called by name on the client"
On Error Resume Next
ws.SetReintentos 40000
CheckError 6, Null, Null, "a count beyond 16 bits overflows"
ws.SetReintentos -40000
CheckError 6, Null, Null, "a count below 16 bits overflows"
Dim bigText
bigText = "40000"
ws.SetSleepReintentos bigText
CheckError 6, Null, Null, "a pause given as text beyond 16 bits overflows"
ws.SetReintentos "many"
CheckError 13, Null, Null, "a count that is no number"
ws.SetReintentos
CheckError 450, Null, Null, "a missing argument"
ws.SetReintentos 1, 2
CheckError 450, Null, Null, "an argument too many"
ws.SetReintentos = 3
CheckError 438, Null, Null, "a method assigned as a property"
Dim nothingThere
nothingThere = s1.NoSuchOperation("x")
CheckError 438, Null, Null, "an operation the port does not have"
On Error GoTo 0

' Another object may share the client.
Set bws.soap = s1
Check bws.soap Is s1, "a client set from outside is kept"

' After Nothing the next use creates a fresh client, not yet initialised.
Set ws.soap = Nothing
Check Not (ws.soap Is s1), "a fresh client after Nothing"
On Error Resume Next
doc = ws.GetEscala("ESVLC26002")
Check Err.Number <> 0, "a fresh client fails until Init"
Err.Clear
On Error GoTo 0
ws.Init url, port
ws.SetReintentos 1
Check Len(ws.GetEscala("ESVLC26002")) > 0, "Init again makes it work"

' A client object of the caller's own.
Dim fws, fake
Set fws = CreateObject("TarvikWebServices.TarvikWS")
Set fake = New FakeSoap
Set fws.soap = fake
Check fws.soap Is fake, "the caller's client is the one read back"
fws.Init "their.wsdl", "their-port"
Check fake.Calls = "init:their.wsdl||their-port|;", "MSSoapInit on the caller's client: " & fake.Calls
Check fake.Props = "Timeout=120000;ConnectTimeout=120000;", "time-outs on the caller's client: " & fake.Props
fws.SetReintentos 1
Check fws.GetGenericWS("F", "q", "", "") = "fake q", "an operation on the caller's client"
Check InStr(fake.Calls, "generic:F|q;") > 0, "the generic call reached the caller's client"

' Util.
Check u.Encode64("abc") = "YWJj", "Encode64"
Check u.Base64Decode("YWJj") = "abc", "Base64Decode"
Check u.Encode64(123) = "MTIz", "Encode64 of a number"
Check u.Encode64(Empty) = "", "Encode64 of Empty"
Check IsEmpty(u.Encode64(Null)), "Encode64 of Null"
Dim accented
accented = Chr(241) & "and" & Chr(250) & " " & Chr(128)
Check u.Base64Decode(u.Encode64(accented)) = accented, "a round trip through the code page"
Check u.Encode64(Chr(241)) = "8Q==", "n with tilde is byte F1"
Check u.DateToString(DateSerial(2011, 3, 14) + TimeSerial(16, 30, 45)) = "20110314163045", "DateToString"
Check u.StrToDate("20110314163045") = DateSerial(2011, 3, 14) + TimeSerial(16, 30, 45), "StrToDate"
Dim badDate
badDate = "20111399000000"
On Error Resume Next
Dim d
d = u.StrToDate(badDate)
CheckError 13, "TarvikWebServices.Util", Null, "a bad date text"
d = u.Base64Decode("====")
CheckError 5, Null, Null, "Base64Decode of padding alone"
On Error GoTo 0
Check badDate = "20111399000000", "the bad date variable is unchanged"

If failures = 0 Then
    WScript.Echo "ALL CHECKS PASSED"
Else
    WScript.Echo failures & " CHECKS FAILED"
End If
