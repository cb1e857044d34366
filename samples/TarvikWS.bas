Attribute VB_Name = "TarvikWSSample"
' TarvikWS.bas: a VBA module for Excel, Access, Word (and VB6) that works
' with the platform through TarvikWS.dll. Import it in the VBA editor with
' File > Import File, then run TarvikExample (Alt+F8) or call the functions
' from your own code.
'
' The module binds late (CreateObject, As Object), so it needs no reference
' and runs with either registration: 64-bit Office uses the 64-bit
' TarvikWS.dll, 32-bit Office the 32-bit one. For early binding (the
' editor's completion, compile-time checks) tick Tools > References >
' TarvikWebServices and declare As TarvikWebServices.TarvikWS instead.
Option Explicit

' Makes a connection to the platform described by WSDL and logs in. Fails with
' error 1 when the platform refuses the login (Err.Description is its whole
' reply) and with vbObjectError + 513 when the platform does not answer.
Public Function TarvikConnect(ByVal wsdl As String, ByVal user As String, ByVal password As String, _
                              ByVal company As String) As Object
    Dim ws As Object
    Set ws = CreateObject("TarvikWebServices.TarvikWS")
    ws.Init wsdl, "rpcrouter"
    ws.SetReintentos 3
    ws.SetSleepReintentos 2
    If Not ws.Authenticate(user, password, company) Then
        Err.Raise vbObjectError + 513, "TarvikConnect", "No reply from the platform"
    End If
    Set TarvikConnect = ws
End Function

' Sends TEXT to the company RECIPIENT as a message of type KIND and returns
' the number the platform gave it.
Public Function TarvikSend(ByVal ws As Object, ByVal recipient As String, ByVal kind As String, _
                           ByVal text As String) As Long
    TarvikSend = ws.SendMessage(recipient, kind, text, "TXT")
End Function

' Fetches every message that has waited since SINCE into FOLDER, one file per
' message named after its tracking id (trkid.txt), and returns how many.
' LASTSYNC receives the platform's time of the list: pass it as SINCE next
' time.
Public Function TarvikFetchPending(ByVal ws As Object, ByVal since As Date, ByVal folder As String, _
                                   ByRef lastSync As Date) As Long
    Dim fso As Object, stream As Object
    Dim count As Integer, i As Integer, trk As String
    Set fso = CreateObject("Scripting.FileSystemObject")
    count = ws.GetPendingMessages(since)
    For i = 1 To count
        trk = ws.ListPendingTrkIdItem(i)
        Set stream = fso.CreateTextFile(fso.BuildPath(folder, trk & ".txt"), True)
        stream.Write ws.GetMessage(trk)
        stream.Close
    Next
    lastSync = ws.LastSyncDate
    TarvikFetchPending = count
End Function

' The current error as a line for the user: "Error 1 (source): description".
Public Function TarvikErrorText() As String
    TarvikErrorText = "Error " & Err.Number & " (" & Err.Source & "): " & Err.Description
End Function

' An example macro: logs in, sends a message to its own company and fetches
' what waits into the temporary folder. Change the WSDL, the user and the
' company to yours.
Public Sub TarvikExample()
    Dim ws As Object, number As Long, count As Long, lastSync As Date, folder As String
    On Error GoTo Failed
    Set ws = TarvikConnect("https://platform.example/TarvikWS.wsdl", "ana", _
                           InputBox("Password", "TarvikWS"), "A12345674")
    number = TarvikSend(ws, "A12345674", "IFTMIN", "Prueba desde VBA")
    folder = Environ("TEMP")
    count = TarvikFetchPending(ws, DateAdd("d", -7, Now), folder, lastSync)
    MsgBox "Sent message " & number & "; " & count & " message(s) saved in " & folder & _
           "; platform time " & lastSync, vbInformation, "TarvikWS"
    Exit Sub
Failed:
    MsgBox TarvikErrorText(), vbCritical, "TarvikWS"
End Sub
