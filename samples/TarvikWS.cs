// TarvikWS.cs: a whole session with the platform from C#, late bound
// through `dynamic`: no interop assembly and no reference to the type library.
//
//   csc /r:Microsoft.CSharp.dll /platform:x86 TarvikWS.cs     (.NET Framework 4 and later)
//   TarvikWS.exe WSDL USER COMPANY [RECIPIENT]
//
// The program's architecture picks the registration: /platform:x86 uses the
// 32-bit TarvikWS.dll, /platform:x64 (or anycpu on 64-bit Windows) the 64-bit
// one. In a .NET 5 (or later) project, target net5.0-windows or later and
// drop /r:. The password is read from the TARVIK_PASSWORD environment
// variable, or asked for on the console without echo.
using System;
using System.Runtime.InteropServices;
using System.Text;

static class TarvikWSSample
{
    // A failure of the component is a COMException whose HResult is
    // 0x800A0000 plus the error number: 1 is the platform's refusal (its whole
    // reply in the message), 2 a position beyond the pending list; other
    // HResults come from the connection or from COM.
    static int ErrorNumber(COMException e)
    {
        return (e.HResult & unchecked((int)0xFFFF0000)) == unchecked((int)0x800A0000) ? e.HResult & 0xFFFF : e.HResult;
    }

    static string ReadPassword(string user)
    {
        string fromEnvironment = Environment.GetEnvironmentVariable("TARVIK_PASSWORD");
        if (!string.IsNullOrEmpty(fromEnvironment))
            return fromEnvironment;
        Console.Write("Password of " + user + ": ");
        var password = new StringBuilder();
        for (ConsoleKeyInfo key = Console.ReadKey(true); key.Key != ConsoleKey.Enter; key = Console.ReadKey(true))
        {
            if (key.Key == ConsoleKey.Backspace && password.Length > 0)
                password.Length--;
            else if (!char.IsControl(key.KeyChar))
                password.Append(key.KeyChar);
        }
        Console.WriteLine();
        return password.ToString();
    }

    [STAThread]                      // the component is apartment-threaded
    static int Main(string[] args)
    {
        if (args.Length < 3)
        {
            Console.Error.WriteLine("usage: TarvikWS.exe WSDL USER COMPANY [RECIPIENT]");
            return 2;
        }
        string wsdl = args[0], user = args[1], company = args[2];
        string recipient = args.Length > 3 ? args[3] : company;

        Type wsType = Type.GetTypeFromProgID("TarvikWebServices.TarvikWS");
        Type utilType = Type.GetTypeFromProgID("TarvikWebServices.Util");
        if (wsType == null || utilType == null)
        {
            Console.Error.WriteLine("TarvikWebServices.TarvikWS is not registered for "
                                    + (Environment.Is64BitProcess ? "64" : "32") + "-bit programs");
            return 1;
        }
        dynamic ws = Activator.CreateInstance(wsType);
        dynamic util = Activator.CreateInstance(utilType);
        try
        {
            // Init sets 10 attempts, 3 seconds between them, 120 seconds of time-out.
            ws.Init(wsdl, "rpcrouter");
            ws.SetReintentos(3);
            ws.SetSleepReintentos(2);
            ws.SetTimeout(60);

            if (!ws.Authenticate(user, ReadPassword(user), company))
            {
                Console.Error.WriteLine("No reply from the platform");
                return 1;
            }
            Console.WriteLine("Logged in as " + user + " for " + company);

            int number = ws.SendMessage(recipient, "IFTMIN", "Llegada prevista: " + util.DateToString(DateTime.Now), "TXT");
            Console.WriteLine("Sent to " + recipient + " as message " + number);

            short count = ws.GetPendingMessagesStringDate(util.DateToString(DateTime.Now.AddDays(-7)));
            Console.WriteLine(count + " message(s) waiting; platform time " + ws.LastSyncString);
            for (short i = 1; i <= count; i++)
            {
                string trk = ws.ListPendingTrkIdItem(i);
                string text = ws.GetMessage(trk);
                Console.WriteLine("  " + ws.ListPendingFullItem(i) + ": " + text);
            }

            try
            {
                Console.WriteLine(ws.ListPendingFullItem((short)(count + 1)));
            }
            catch (COMException e)
            {
                if (ErrorNumber(e) != 2)
                    throw;
                Console.WriteLine("No entry " + (count + 1) + ": " + e.Source);
            }
            Console.WriteLine("Platform clock: " + ws.GetGenericWS("HORA", "", "", ""));
            return 0;
        }
        catch (COMException e)
        {
            Console.Error.WriteLine("Error " + ErrorNumber(e) + " (" + e.Source + "): " + e.Message);
            return 1;
        }
        finally
        {
            Marshal.FinalReleaseComObject(util);
            Marshal.FinalReleaseComObject(ws);
        }
    }
}
